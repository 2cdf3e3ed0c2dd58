// The exported host tables against the rules that define them, with the S-box
// worked out here from GF(2^8) arithmetic.
#include <gtest/gtest.h>

#include <cstdint>

#include "quorvantix/aes_gpu.h"

namespace {

unsigned gf_mul(unsigned a, unsigned b) {
  unsigned product = 0;
  for (; b != 0; b >>= 1) {
    if (b & 1) product ^= a;
    // Reduction keeps a within one byte after doubling: 0x80 becomes 0x100, and XOR with 0x11B
    // leaves 0x1B.
    a = (a << 1) ^ ((a & 0x80) ? 0x11B : 0);
  }
  return product & 0xFF;
}

unsigned sbox(unsigned x) {
  // Zero has no inverse, so this stays 0 for x = 0 and sbox(0) is just the constant 0x63.
  unsigned inverse = 0;
  for (unsigned y = 1; y < 256 && x != 0; ++y) {
    if (gf_mul(x, y) == 1) inverse = y;
  }
  unsigned s = 0x63;
  // XORs in the inverse rotated left by 0 to 4 bits. For x = 1 the inverse is 1, the rotations
  // combine to 0x1F, and 0x1F ^ 0x63 = 0x7C.
  for (int i = 0; i < 5; ++i) s ^= ((inverse << i) | (inverse >> (8 - i))) & 0xFF;
  return s;
}

std::uint32_t word(unsigned b0, unsigned b1, unsigned b2, unsigned b3) {
  return b0 << 24 | b1 << 16 | b2 << 8 | b3;
}

// Valid for bits from 1 to 31 only, because 0 would shift w by its full width of 32.
std::uint32_t rotr(std::uint32_t w, int bits) { return w >> bits | w << (32 - bits); }

TEST(AesTables, EveryEntryFollowsItsRule) {
  unsigned inverse_sbox[256];
  // Fills every slot because the S-box maps the 256 bytes one to one.
  for (unsigned x = 0; x < 256; ++x) inverse_sbox[sbox(x)] = x;

  for (unsigned x = 0; x < 256; ++x) {
    SCOPED_TRACE("entry " + std::to_string(x));
    const unsigned s = sbox(x), si = inverse_sbox[x];
    const std::uint32_t te0 = word(gf_mul(2, s), s, s, gf_mul(3, s));
    const std::uint32_t td0 = word(gf_mul(14, si), gf_mul(9, si), gf_mul(13, si), gf_mul(11, si));
    ASSERT_EQ(Te0[x], te0);
    ASSERT_EQ(Te1[x], rotr(te0, 8));
    ASSERT_EQ(Te2[x], rotr(te0, 16));
    ASSERT_EQ(Te3[x], rotr(te0, 24));
    ASSERT_EQ(Te4[x], word(s, s, s, s));
    ASSERT_EQ(Td0[x], td0);
    ASSERT_EQ(Td1[x], rotr(td0, 8));
    ASSERT_EQ(Td2[x], rotr(td0, 16));
    ASSERT_EQ(Td3[x], rotr(td0, 24));
    ASSERT_EQ(Td4[x], word(si, si, si, si));
  }
  EXPECT_EQ(Te0[0], 0xC66363A5u);
  EXPECT_EQ(Te4[0], 0x63636363u);
  EXPECT_EQ(Td0[0], 0x51F4A750u);
  EXPECT_EQ(Td4[0], 0x52525252u);
}

}  // namespace
