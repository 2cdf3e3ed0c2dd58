// The offset arithmetic of the chunked format, on headers whose six size
// members are set by hand; every expected value is worked out in the tables.
#include <gtest/gtest.h>

#include "quorvantix/ctr_mac.h"

namespace {

constexpr unsigned long kH = 4096, kC = 16777216, kP = kC - 16;

// H = 4,096, C = 16 MiB, L = 50,000,000: T = 50,004,144, N = 3.
CtrMacHeader worked_example() {
  CtrMacHeader h;
  h.header_size = kH;
  h.cipher_chunk_size = kC;
  h.plain_chunk_size = kP;
  h.plain_total_size = 50000000;
  h.cipher_total_size = 50004144;
  h.chunk_count = 3;
  return h;
}

TEST(ChunkGeometry, RangesOfTheWorkedExample) {
  CtrMacHeader h = worked_example();
  const struct {
    unsigned long plain_begin, plain_end, cipher_begin, cipher_end;
  } chunks[] = {
      {0, 16773104, 4096, 16777216},
      {16773104, 33550304, 16777216, 33554432},
      {33550304, 50000000, 33554432, 50004144},
  };
  for (unsigned long k = 0; k < 3; ++k) {
    unsigned long pb, pe, cb, ce, start;
    ASSERT_EQ(h.plain_chunk_range(k, pb, pe), 0);
    ASSERT_EQ(h.cipher_chunk_range(k, cb, ce), 0);
    EXPECT_EQ(pb, chunks[k].plain_begin);
    EXPECT_EQ(pe, chunks[k].plain_end);
    EXPECT_EQ(cb, chunks[k].cipher_begin);
    EXPECT_EQ(ce, chunks[k].cipher_end);
    EXPECT_EQ(ce - cb, pe - pb + 16);
    EXPECT_EQ(h.plain_start_offset(k, start), 0);
    EXPECT_EQ(start, pb);
    EXPECT_EQ(h.cipher_start_offset(k, start), 0);
    EXPECT_EQ(start, cb);
  }
  unsigned long b = 1, e = 1, start = 7;
  EXPECT_EQ(h.plain_chunk_range(3, b, e), -1);
  EXPECT_EQ(b, 50000000u);
  EXPECT_EQ(e, 50000000u);
  EXPECT_EQ(h.cipher_chunk_range(3, b, e), -1);
  EXPECT_EQ(b, 50004144u);
  EXPECT_EQ(e, 50004144u);
  EXPECT_EQ(h.plain_start_offset(3, start), -1);
  EXPECT_EQ(h.cipher_start_offset(3, start), -1);
  EXPECT_EQ(start, 7u);
}

TEST(ChunkGeometry, OffsetConversions) {
  CtrMacHeader h = worked_example();
  const struct {
    unsigned long cipher;
    long plain;  // -1: outside the plaintext
  } cases[] = {
      {0, -1},           {4095, -1},          {4096, 0},
      {16777199, 16773103}, {16777200, -1},   {16777215, -1},  // chunk 0's tag
      {16777216, 16773104}, {33554431 - 16, 33550303}, {33554432, 33550304},
      {50004127, 49999999}, {50004128, -1},   {50004144, -1},  {60000000, -1},
  };
  for (const auto& c : cases) {
    unsigned long plain = 12345;
    EXPECT_EQ(h.cipher_to_plain_offset(c.cipher, plain), c.plain < 0 ? -1 : 0) << c.cipher;
    if (c.plain < 0) {
      EXPECT_EQ(plain, 12345u) << "output changed for " << c.cipher;
      continue;
    }
    EXPECT_EQ(plain, static_cast<unsigned long>(c.plain)) << c.cipher;
    unsigned long back = 0;
    EXPECT_EQ(h.plain_to_cipher_offset(plain, back), 0);
    EXPECT_EQ(back, c.cipher);
  }
  unsigned long out = 5;
  EXPECT_EQ(h.plain_to_cipher_offset(50000000, out), -1);
  EXPECT_EQ(out, 5u);
}

TEST(ChunkGeometry, StartOffsetsAndChunkIds) {
  CtrMacHeader h = worked_example();
  for (const unsigned long p : {0ul, 16773104ul, 33550304ul}) EXPECT_TRUE(h.valid_plain_start_offset(p)) << p;
  for (const unsigned long p : {16773088ul, 16773105ul, 1ul, 50000000ul}) EXPECT_FALSE(h.valid_plain_start_offset(p)) << p;
  for (const unsigned long c : {4096ul, 16777216ul, 33554432ul}) EXPECT_TRUE(h.valid_cipher_start_offset(c)) << c;
  for (const unsigned long c : {0ul, 4097ul, 16777200ul, 50331648ul}) EXPECT_FALSE(h.valid_cipher_start_offset(c)) << c;

  const struct {
    bool plain;
    unsigned long offset;
    long id;
  } ids[] = {
      {true, 16773103, 0}, {true, 16773104, 1}, {true, 49999999, 2}, {true, 50000000, -1},
      {false, 16777210, 0}, {false, 4095, -1},  {false, 16777216, 1}, {false, 50004143, 2},
      {false, 50004144, -1},
  };
  for (const auto& c : ids) {
    unsigned long id = 99;
    const int result = c.plain ? h.plain_chunk_id(c.offset, id) : h.cipher_chunk_id(c.offset, id);
    EXPECT_EQ(result, c.id < 0 ? -1 : 0) << c.offset;
    EXPECT_EQ(id, c.id < 0 ? 99ul : static_cast<unsigned long>(c.id)) << c.offset;
  }
}

TEST(ChunkGeometry, OneByteFile) {
  CtrMacHeader h = worked_example();
  h.plain_total_size = 1;
  h.cipher_total_size = kH + 17;
  h.chunk_count = 1;
  unsigned long b, e;
  ASSERT_EQ(h.plain_chunk_range(0, b, e), 0);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(e, 1u);
  ASSERT_EQ(h.cipher_chunk_range(0, b, e), 0);
  EXPECT_EQ(b, kH);
  EXPECT_EQ(e, kH + 17);
}

TEST(ChunkGeometry, Partitions) {
  CtrMacHeader h = worked_example();
  h.chunk_count = 10;
  h.cipher_total_size = 10 * kC;
  h.plain_total_size = 10 * kP - kH;
  const struct {
    unsigned long chunks, parts;
    std::vector<unsigned long> cipher_starts;
  } cases[] = {
      {10, 4, {4096, 50331648, 100663296, 134217728}},  // 3, 3, 2 and 2 chunks
      {3, 5, {4096, 16777216, 33554432, 50331648, 50331648}},  // the last two empty
      {10, 1, {4096}},
  };
  for (const auto& c : cases) {
    h.chunk_count = c.chunks;
    h.cipher_total_size = c.chunks * kC;
    h.plain_total_size = c.chunks * kP - kH;
    for (unsigned long i = 0; i < c.parts; ++i) {
      unsigned long cipher_start = 0, plain_start = 0;
      ASSERT_EQ(h.cipher_partition(c.parts, i, cipher_start), 0);
      ASSERT_EQ(h.plain_partition(c.parts, i, plain_start), 0);
      EXPECT_EQ(cipher_start, c.cipher_starts[i]) << c.chunks << " chunks, part " << i << " of " << c.parts;
      // The plain start is the same chunk boundary, or the end.
      const unsigned long expected_plain =
          cipher_start == h.cipher_total_size ? h.plain_total_size : (i == 0 ? 0 : cipher_start / kC * kP - kH);
      EXPECT_EQ(plain_start, expected_plain);
    }
  }
  unsigned long out = 3;
  EXPECT_EQ(h.cipher_partition(4, 4, out), -1);
  EXPECT_EQ(h.plain_partition(0, 0, out), -1);
  EXPECT_EQ(h.cipher_partition(0, 0, out), -1);
  EXPECT_EQ(out, 3u);
}

}  // namespace
