/*
 * Checks the GPU AES class and the CTR functions against known vectors read from files, the CPU's
 * CtrEncrypter and an independent peer implementation. The schedule tests mostly compare round
 * keys in host memory. The cipher tests place IVs and data in TestBuffers, hand their device
 * pointers to the code under test and read the results back, which also waits for the queued work.
 * Fills of 0xEE show writes that should not happen, and fixed random seeds make a failure repeat
 * with the same inputs. The overlap test is pointer arithmetic alone and does without the GPU
 * fixture.
 */
#include "quorvantix/aes_gpu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>

#include "utils/src/counter_block.h"
#include "quorvantix/ctr.h"
#include "quorvantix/ctr_gpu.h"
#include "tests/aes_gpu/gpu_test_support.h"
#include "tests/support/file_test.h"
#include "tests/support/peer.h"

namespace {

using quorvantix::testing::Bytes;
using quorvantix::testing::TestBuffer;
using quorvantix::testing::FileTestRecord;
using quorvantix::testing::for_each_record;
using quorvantix::testing::hex_decode;

using AesSchedule = quorvantix::testing::GpuTest;
using AesEcb = quorvantix::testing::GpuTest;
using CtrGpu = quorvantix::testing::GpuTest;

// Reverses the four bytes of a word: 0x01020304 becomes 0x04030201.
std::uint32_t swap_bytes(std::uint32_t w) {
  return w >> 24 | (w >> 8 & 0xFF00) | (w << 8 & 0xFF0000) | w << 24;
}

// Encrypts with the CPU class, starting offset bytes into the key stream. data is a copy, so it
// can be encrypted in place without changing the caller's bytes.
Bytes cpu_ctr(const std::string& mode, const Bytes& key, const Bytes& iv, unsigned long offset,
              Bytes data) {
  CtrEncrypter encrypter(mode, key.data(), iv.data(), offset);
  EXPECT_EQ(encrypter.encrypt_update(data.data(), data.size(), data.data()), 1);
  return data;
}

// The IV and the data go to the device first, while the key is passed from host memory as a bare
// pointer, so it must be as long as the mode needs. The data must be whole blocks of 16 bytes, or
// the call is refused.
Bytes gpu_ctr(const std::string& mode, const Bytes& key, const Bytes& iv, const Bytes& data) {
  TestBuffer device_iv(iv), buffer(data);
  EXPECT_TRUE(ctr_encrypt_gpu(mode, key.data(), device_iv.get(), buffer.get(), data.size(),
                              buffer.get()));
  return buffer.read();
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<unsigned char>(rng());
  return b;
}

TEST_F(AesSchedule, MatchesFips197KeyExpansionInKernelLayout) {
  for_each_record("aes_key_expansion_vectors.txt", [](FileTestRecord& r) {
    const Bytes key = r.hex("Key");
    const Bytes words = r.hex("Words");
    AES aes(key.data(), static_cast<unsigned>(key.size()));
    // 10, 12 or 14 rounds for 16, 24 or 32 bytes, as 16 / 4 + 6 = 10. There is one round key more
    // than there are rounds, so AES-128 has 11 of them, 176 bytes.
    const int rounds = static_cast<int>(key.size() / 4 + 6);
    ASSERT_EQ(aes.rounds, rounds);
    ASSERT_EQ(words.size(), 16u * (rounds + 1));
    for (int i = 0; i < 4 * (rounds + 1); ++i) {
      const std::uint32_t fips = std::uint32_t{words[4 * i]} << 24 | words[4 * i + 1] << 16 |
                                 words[4 * i + 2] << 8 | words[4 * i + 3];
      // round_keys keeps the first and the last round key byte-swapped and those between as
      // big-endian words. With 10 rounds, words 0 to 3 and 40 to 43 are swapped and 4 to 39 are
      // not.
      const bool reversed = i < 4 || i >= 4 * rounds;
      EXPECT_EQ(aes.round_keys[i], reversed ? swap_bytes(fips) : fips) << "word " << i;
    }
    AES big_endian(key.data(), static_cast<unsigned>(key.size()));
    // Expands again over the constructor's result, with the size given in bits. Word 0, swapped
    // until now, must come out in big-endian order.
    big_endian.ExpandKeyBigEndian(key.data(), static_cast<unsigned>(key.size() * 8));
    EXPECT_EQ(big_endian.round_keys[0], std::uint32_t{words[0]} << 24 | words[1] << 16 |
                                            words[2] << 8 | words[3]);
  });
}

TEST_F(AesSchedule, SizesInBytesAndBitsGiveTheSameSchedule) {
  const Bytes key(32, 0x3C);
  for (const auto& [bytes, bits] : {std::pair{16u, 128u}, {24u, 192u}, {32u, 256u}}) {
    AES by_bytes(key.data(), bytes), by_bits(key.data(), bits);
    EXPECT_EQ(by_bytes.rounds, by_bits.rounds);
    EXPECT_EQ(0, std::memcmp(by_bytes.round_keys, by_bits.round_keys, sizeof by_bytes.round_keys));
  }
}

TEST_F(AesSchedule, RefusesOtherSizesBeforeTouchingTheDevice) {
  // Long enough that even size 64, taken as bytes, stays within the key. The sizes include 20 and
  // 160, the same length in bytes and in bits, and 129, one more than a valid size.
  const Bytes key(64, 1);
  for (const unsigned size : {0u, 8u, 20u, 64u, 129u, 160u, 512u}) {
    try {
      AES aes(key.data(), size);
      ADD_FAILURE() << "size " << size << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid AES key size: " + std::to_string(size));
    }
  }
}

TEST_F(AesSchedule, MakeKeyRekeysInPlaceInTheSameDeviceBuffer) {
  const Bytes k1(16, 1), k2(32, 2);
  AES aes(k1.data(), 16);
  // Rekeying goes from 44 schedule words to 60, so the device buffer needs room for the larger
  // schedule from the start; its address may not change.
  const std::uint32_t* buffer = aes.device_round_keys;
  ASSERT_NE(buffer, nullptr);
  aes.makeKey(k2.data(), 32);
  EXPECT_EQ(aes.device_round_keys, buffer);
  AES fresh(k2.data(), 32);
  EXPECT_EQ(aes.rounds, 14);
  EXPECT_EQ(0, std::memcmp(aes.round_keys, fresh.round_keys, sizeof aes.round_keys));

  // The device copy is the new schedule: it encrypts as a fresh object does.
  TestBuffer block(Bytes(16, 0x42)), out_rekeyed(16), out_fresh(16);
  aes.encrypt(block.get(), out_rekeyed.get(), nullptr);
  fresh.encrypt(block.get(), out_fresh.get(), nullptr);
  EXPECT_EQ(out_rekeyed.read(), out_fresh.read());
}

TEST_F(AesEcb, Fips197AppendixCInEachRoundCount) {
  for_each_record("aes_block_vectors.txt", [](FileTestRecord& r) {
    const Bytes key = r.hex("Key");
    const Bytes plain = r.hex("Plaintext");
    const Bytes cipher = r.hex("Ciphertext");
    const AES aes(key.data(), static_cast<unsigned>(key.size()));
    TestBuffer in(plain), out(16), in_place(plain);
    aes.encrypt(in.get(), out.get(), nullptr);
    EXPECT_EQ(out.read(), cipher);
    aes.encrypt_ecb(in_place.get(), in_place.get(), 1, nullptr);
    EXPECT_EQ(in_place.read(), cipher);
    EXPECT_EQ(in.read(), plain);
  });
}

// n = 0, 1, 512 and 513 blocks: exactly n blocks are written, in place as well
// as into a separate buffer, and CTR output XOR input is the ECB encryption
// of the counter blocks.
TEST_F(AesEcb, WritesExactlyNBlocksAndMatchesCtr) {
  std::mt19937_64 rng(52);
  const Bytes key = random_bytes(rng, 32);
  Bytes iv = random_bytes(rng, 16);
  // Bytes 10 to 15 are all ones, so block 1 already carries into byte 9.
  std::fill(iv.begin() + 10, iv.end(), 0xFF);
  const AES aes(key.data(), 32);
  for (const unsigned long n : {0ul, 1ul, 512ul, 513ul}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    Bytes counters(16 * n);
    for (unsigned long k = 0; k < n; ++k) quorvantix::add_to_counter_block(iv.data(), k, &counters[16 * k]);
    const Bytes canary(16, 0xEE);
    // The extra block catches writes past n and keeps the buffers from being empty at n = 0. The
    // ECB output starts as the plain counters, so a block left unwritten would not match the CTR
    // result.
    Bytes padded = counters;
    padded.insert(padded.end(), canary.begin(), canary.end());

    TestBuffer ecb_in(padded), ecb_out(padded), in_place(padded), device_iv(iv);
    TestBuffer ctr_in(Bytes(16 * n + 16, 0xEE)), ctr_out(Bytes(16 * n + 16, 0xEE));
    aes.encrypt_ecb(ecb_in.get(), ecb_out.get(), n, nullptr);
    aes.encrypt_ecb(in_place.get(), in_place.get(), n, nullptr);
    aes.encrypt_ctr(device_iv.get(), ctr_in.get(), ctr_out.get(), n, nullptr);
    // Reading back waits for the work queued on the default stream.

    const Bytes ecb = ecb_out.read();
    EXPECT_EQ(in_place.read(), ecb);
    EXPECT_EQ(Bytes(ecb.end() - 16, ecb.end()), canary);
    const Bytes ctr = ctr_out.read();
    EXPECT_EQ(Bytes(ctr.end() - 16, ctr.end()), canary);
    // CTR output is the input XOR the encrypted counter. The input is 0xEE throughout, so a second
    // XOR with 0xEE gives back the encrypted counter, which is what ECB produced.
    for (std::size_t b = 0; b < 16 * n; ++b) ASSERT_EQ(ctr[b] ^ 0xEE, ecb[b]) << "byte " << b;
  }
}

TEST_F(CtrGpu, EqualsCtrEncrypterFromOffsetZeroAndFromEveryBlock) {
  std::mt19937_64 rng(128);
  for (const std::string mode : {"CTR-128", "CTR-256"}) {
    const Bytes key = random_bytes(rng, mode == "CTR-256" ? 32 : 16);
    Bytes iv(16, 0xFF);  // wraps to zero after block 0
    const Bytes data = random_bytes(rng, 16 * 1029);
    const Bytes expected = cpu_ctr(mode, key, iv, 0, data);
    EXPECT_EQ(gpu_ctr(mode, key, iv, data), expected);

    // ctr_decrypt_gpu restores, in place.
    TestBuffer device_iv(iv), buffer(expected);
    ASSERT_TRUE(ctr_decrypt_gpu(mode, key.data(), device_iv.get(), buffer.get(), data.size(), buffer.get()));
    EXPECT_EQ(buffer.read(), data);

    // IV + k on the GPU is the CPU stream from offset 16k.
    for (const unsigned long k : {1ul, 17ul, (1ul << 32) - 513}) {
      // At k = 2^32 - 513 the CPU's byte offset 16k is 2^36 - 8208, more than 32 bits hold, so an
      // offset cut to 32 bits would give a different key stream.
      Bytes advanced(16);
      quorvantix::add_to_counter_block(iv.data(), k, advanced.data());
      EXPECT_EQ(gpu_ctr(mode, key, advanced, Bytes(64, 0)),
                cpu_ctr(mode, key, iv, 16 * k, Bytes(64, 0)))
          << mode << " k = " << k;
    }
  }
}

TEST_F(CtrGpu, CarriesThroughTheWholeCounter) {
  const Bytes key(16, 0x77);
  // Carries into byte 11 and into byte 7, and the wrap of an all-ones IV.
  for (const char* iv_hex : {"000102030405060708090a0bffffffff", "0001020304050607ffffffffffffffff",
                             "ffffffffffffffffffffffffffffffff"}) {
    // The 48 bytes are three blocks: block 0 uses the IV itself, block 1 makes the carry and block
    // 2 counts on from it.
    const Bytes iv = hex_decode(iv_hex);
    EXPECT_EQ(gpu_ctr(CTR_128, key, iv, Bytes(48, 0x5A)), cpu_ctr(CTR_128, key, iv, 0, Bytes(48, 0x5A)))
        << iv_hex;
  }
}

TEST_F(CtrGpu, OnlyExactlyCtr256SelectsA256BitKey) {
  std::mt19937_64 rng(256);
  // The key has 32 bytes, enough for either size. A mode other than exactly "CTR-256" is not
  // refused but uses the first 16 bytes as an AES-128 key; even letter case and a trailing space
  // count.
  const Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, 16), data = random_bytes(rng, 64);
  const Bytes aes128 = cpu_ctr(CTR_128, Bytes(key.begin(), key.begin() + 16), iv, 0, data);
  for (const std::string mode : {"CTR-128", "CTR-GMAC-128", "ctr-256", "", "CTR-256 "}) {
    EXPECT_EQ(gpu_ctr(mode, key, iv, data), aes128) << "mode \"" << mode << "\"";
  }
  EXPECT_EQ(gpu_ctr(CTR_256, key, iv, data), cpu_ctr(CTR_256, key, iv, 0, data));
}

TEST_F(CtrGpu, EmptyBufferSucceedsAndWritesNothing) {
  const Bytes key(16, 9), iv(16, 8);
  TestBuffer device_iv(iv), buffer(Bytes(16, 0xEE));
  EXPECT_TRUE(ctr_encrypt_gpu(CTR_128, key.data(), device_iv.get(), buffer.get(), 0, buffer.get()));
  EXPECT_EQ(buffer.read(), Bytes(16, 0xEE));
}

TEST_F(CtrGpu, RefusesBadLengthsAndPartialOverlapWithoutTouchingTheBuffers) {
  const Bytes key(32, 9), iv(16, 8);
  const Bytes content(96, 0xEE);
  TestBuffer device_iv(iv), buffer(content);
  unsigned char* p = buffer.get();
  // 8 and 17 are not multiples of 16. The other rows share some bytes but not all: with out = in +
  // 4 and a length of 16, 12 are common. Equal pointers are allowed, and gpu_ctr relies on that.
  const struct {
    unsigned char* in;
    unsigned char* out;
    unsigned long len;
    const char* what;
  } refused[] = {
      {p, p, 8, "len 8"},
      {p, p, 17, "len 17"},
      {p, p + 16, 32, "out = in + 16, len 32"},
      {p + 16, p, 32, "in = out + 16, len 32"},
      {p, p + 4, 16, "out = in + 4, len 16"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(ctr_encrypt_gpu(CTR_256, key.data(), device_iv.get(), c.in, c.len, c.out)) << c.what;
    EXPECT_FALSE(ctr_decrypt_gpu(CTR_256, key.data(), device_iv.get(), c.in, c.len, c.out)) << c.what;
    EXPECT_EQ(buffer.read(), content) << c.what;
  }
  // Adjacent regions share no byte.
  EXPECT_TRUE(ctr_encrypt_gpu(CTR_256, key.data(), device_iv.get(), p, 32, p + 32));
  EXPECT_EQ(buffer.read(0, 32), Bytes(32, 0xEE));
  EXPECT_EQ(buffer.read(32, 32), cpu_ctr(CTR_256, key, iv, 0, Bytes(32, 0xEE)));
}

TEST(PartialOverlap, MatchesTheRegionArithmetic) {
  unsigned char region[64];
  unsigned char* p = region;
  // Regions overlap partially when they start at different addresses less than len apart. With len
  // 32, one byte is shared at 31 apart and none at 32; equal pointers and len 0 give 0.
  const struct {
    const void* a;
    const void* b;
    unsigned long len;
    int overlapping;
  } cases[] = {
      {p, p, 32, 0},        {p, p + 16, 32, 1}, {p + 16, p, 32, 1}, {p, p + 32, 32, 0},
      {p + 32, p, 32, 0},   {p, p + 31, 32, 1}, {p, p + 1, 0, 0},   {p, p + 1, 1, 0},
      {p, p + 1, 2, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ossl_is_partially_overlapping(c.a, c.b, c.len), c.overlapping)
        << static_cast<const unsigned char*>(c.b) - static_cast<const unsigned char*>(c.a) << " apart, len "
        << c.len;
  }
}

// Random keys, IVs (wrapping ones included) and lengths, checked against
// python3-cryptography.
TEST_F(CtrGpu, AgreesWithAnIndependentImplementation) {
  std::mt19937_64 rng(3);
  std::vector<quorvantix::testing::PeerCtrCase> cases;
  for (int i = 0; i < 60; ++i) {
    quorvantix::testing::PeerCtrCase c;
    c.mode = i % 2 ? "CTR-128" : "CTR-256";
    c.key = random_bytes(rng, i % 2 ? 16 : 32);
    c.iv = random_bytes(rng, 16);
    // Every third IV is set to ones from a random byte to the end. At least the last byte is then
    // 0xFF, so block 1 carries, and both modes get such IVs because the mode changes with every
    // case.
    if (i % 3 == 0) std::fill(c.iv.begin() + rng() % 16, c.iv.end(), 0xFF);
    // 0 to 1099 whole blocks, because the GPU functions refuse other lengths; an empty input is
    // among the possible draws.
    c.input = random_bytes(rng, 16 * (rng() % 1100));
    cases.push_back(c);
  }
  const auto expected = quorvantix::testing::peer_aes_ctr(cases);
  // Results are matched by position, so the counts must agree before expected[i] is read.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(gpu_ctr(cases[i].mode, cases[i].key, cases[i].iv, cases[i].input), expected[i]) << "case " << i;
  }
}

}  // namespace
