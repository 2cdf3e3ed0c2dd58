// The CPU block class. It shares its name with the GPU class, so the GPU side
// of the comparison lives in gpu_block.cc.
#include "quorvantix/aes_block.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/aes_gpu/gpu_block.h"
#include "tests/support/file_test.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies with memcpy, since a vector's storage need not have the alignment of __m128i. The vector
// must hold at least 16 bytes.
__m128i to_vector(const Bytes& bytes) {
  __m128i v;
  std::memcpy(&v, bytes.data(), 16);
  return v;
}

Bytes to_bytes(const __m128i& v) {
  Bytes b(16);
  std::memcpy(b.data(), &v, 16);
  return b;
}

TEST(AesBlock, Fips197AppendixC1ThroughBothOverloads) {
  quorvantix::testing::for_each_record("aes_block_vectors.txt", [](quorvantix::testing::FileTestRecord& r) {
    const Bytes key = r.hex("Key");
    const Bytes plain = r.hex("Plaintext");
    const Bytes cipher = r.hex("Ciphertext");
    if (key.size() != 16) return;  // the class is AES-128 only
    const AES aes(to_vector(key));
    __m128i out;
    aes.ecb_enc_block(to_vector(plain), out);
    EXPECT_EQ(to_bytes(out), cipher);
    EXPECT_EQ(to_bytes(aes.ecb_enc_block(to_vector(plain))), cipher);
  });
}

TEST(AesBlock, ManyBlocksEqualSingleCallsAndTheGpuClass) {
  Bytes key(16);
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(7 * i + 1);
  // Starts with a zero key so that set_key has to replace a whole schedule; a leftover round key
  // would show in the comparison with the GPU.
  AES aes(to_vector(Bytes(16, 0)));
  aes.set_key(to_vector(key));

  // One output block more than the input: the last, filled with 0xEE, must survive both calls and
  // so shows a write past the count.
  alignas(16) __m128i in[5], out[6];
  for (int k = 0; k < 5; ++k) in[k] = _mm_set1_epi32(k * 0x01020304);
  std::memset(out, 0xEE, sizeof out);
  aes.ecb_enc_blocks(in, 0, out);
  EXPECT_EQ(to_bytes(out[0]), Bytes(16, 0xEE));

  aes.ecb_enc_blocks(in, 5, out);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(to_bytes(out[k]), to_bytes(aes.ecb_enc_block(in[k]))) << "block " << k;
    const Bytes gpu = quorvantix::testing::gpu_encrypt_block(key, to_bytes(in[k]));
    // An empty vector means there is no GPU result to compare; the check against the single calls
    // still applies.
    if (!gpu.empty()) {
      EXPECT_EQ(to_bytes(out[k]), gpu) << "block " << k;
    }
  }
  EXPECT_EQ(to_bytes(out[5]), Bytes(16, 0xEE));
}

}  // namespace
