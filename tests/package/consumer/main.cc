// A program that knows the library only through its installed package.
#include <quorvantix/quorvantix.h>

#include <cstdio>
#include <cstring>

// No header declares these two functions, so a changed name or parameter list here shows up only
// at link time.
bool cpu_block_matches_fips197();  // cpu_block.cc
bool gpu_header_links();           // gpu_tables.cc

int main() {
  // NIST SP 800-38A F.5.1, first block.
  const unsigned char key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  unsigned char iv[16];
  // The counter block runs from 0xf0 to 0xff, since 0xf0 + 15 = 0xff.
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(0xf0 + i);
  unsigned char block[16] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
                             0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};
  const unsigned char expected[16] = {0x87, 0x4d, 0x61, 0x91, 0xb6, 0x20,
                                      0xe3, 0x26, 0x1b, 0xef, 0x68, 0x64,
                                      0x99, 0x0d, 0xb6, 0xce};

  CtrEncrypter encrypter(CTR_128, key, iv, /*offset=*/0);
  // Input and output are the same buffer, so this also covers encryption in place. The plaintext
  // is gone afterwards, and block is what gets compared.
  if (encrypter.encrypt_update(block, sizeof block, block) != 1 ||
      std::memcmp(block, expected, sizeof block) != 0) {
    std::puts("consumer: wrong ciphertext");
    return 1;
  }
  // Three bytes fill exactly four base64 characters, so no padding is expected.
  if (base64_encode({'f', 'o', 'o'}) != "Zm9v") {
    std::puts("consumer: wrong base64");
    return 1;
  }
  if (!cpu_block_matches_fips197()) {
    std::puts("consumer: wrong AES block");
    return 1;
  }
  if (!gpu_header_links()) {
    std::puts("consumer: wrong GPU tables");
    return 1;
  }
  std::puts("consumer: ok");
  return 0;
}
