// The CPU block class, from its own source file: it shares the class name AES
// with the GPU class, so a program includes one of the two headers per file.
// Its header includes <openssl/aes.h>, so this file also shows that the
// package gives a consumer OpenSSL's headers.
#include <quorvantix/aes_block.h>

#include <cstring>

bool cpu_block_matches_fips197() {
  // FIPS-197 Appendix C.1.
  alignas(16) unsigned char key[16], plain[16], cipher[16];
  for (int i = 0; i < 16; ++i) {
    key[i] = static_cast<unsigned char>(i);
    plain[i] = static_cast<unsigned char>(0x11 * i);
  }
  const unsigned char expected[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                      0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  const AES aes(_mm_load_si128(reinterpret_cast<const __m128i*>(key)));
  _mm_store_si128(reinterpret_cast<__m128i*>(cipher),
                  aes.ecb_enc_block(_mm_load_si128(reinterpret_cast<const __m128i*>(plain))));
  return std::memcmp(cipher, expected, sizeof cipher) == 0;
}
