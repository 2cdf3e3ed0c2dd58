// The offset arithmetic of the chunked format, on headers whose six size
// members are set by hand; every expected value is worked out in the tables.
#include <gtest/gtest.h>

#include <random>

#include "quorvantix/chunk_geometry.h"
#include "quorvantix/ctr_mac.h"

namespace {

// Checks the arithmetic that maps plain offsets to stored offsets in a file made of a header and
// chunks, where each chunk ends in a 16-byte tag and the header takes its room from chunk 0. The
// first tests call the methods of CtrMacHeader, which return 0 or -1 and write through references;
// the later ones use ChunkGeometry, whose factories throw and whose range and offset lookups
// return optionals. Both groups start from one example, a plaintext of 50,000,000 bytes in 16 MiB
// chunks. The last test leaves the fixed tables and compares small random geometries with a layout
// built byte by byte.
constexpr unsigned long kH = 4096, kC = 16777216, kP = kC - 16;

// H = 4,096, C = 16 MiB, L = 50,000,000: T = 50,004,144, N = 3.
CtrMacHeader worked_example() {
  // The stored size is 4,096 + 50,000,000 + 3 * 16, one tag per chunk. A full chunk after the
  // first holds kP plain bytes, but chunk 0 holds kP - kH = 16,773,104 because the header lies
  // inside it. The members have to agree with one another, so a test that changes the chunk count
  // sets both totals as well.
  CtrMacHeader h;
  h.header_size = kH;
  h.cipher_chunk_size = kC;
  h.plain_chunk_size = kP;
  h.plain_total_size = 50000000;
  h.cipher_total_size = 50004144;
  h.chunk_count = 3;
  return h;
}

// Ranges are half-open, and each end is the next chunk's begin in both coordinate systems. Chunk 1
// begins at plain 16,773,104 and adds 16,777,200 to end at 33,550,304, while in the file it fills
// a whole 16 MiB.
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
    // This holds for the short last chunk too: 50,004,144 - 33,554,432 = 16,449,712 stored bytes,
    // which are 16,449,696 plain bytes and a tag.
    EXPECT_EQ(ce - cb, pe - pb + 16);
    EXPECT_EQ(h.plain_start_offset(k, start), 0);
    EXPECT_EQ(start, pb);
    EXPECT_EQ(h.cipher_start_offset(k, start), 0);
    EXPECT_EQ(start, cb);
  }
  // Chunk 3 is one past the last. The range calls return -1 but still set both outputs to the
  // total size, an empty range at the end; the start-offset calls return -1 and leave their output
  // alone. The odd starting values 1 and 7 tell the two behaviours apart.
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
  // The offsets sit where the answer changes. The tag of chunk 0 fills 16,777,200 to 16,777,215,
  // so stored bytes 16,777,199 and 16,777,216 are 17 apart in the file but are neighbours in the
  // plaintext, 16,773,103 and 16,773,104.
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
    // No case expects this value, so a write to the output on failure shows up.
    unsigned long plain = 12345;
    EXPECT_EQ(h.cipher_to_plain_offset(c.cipher, plain), c.plain < 0 ? -1 : 0) << c.cipher;
    if (c.plain < 0) {
      EXPECT_EQ(plain, 12345u) << "output changed for " << c.cipher;
      continue;
    }
    EXPECT_EQ(plain, static_cast<unsigned long>(c.plain)) << c.cipher;
    // An offset that has a plain byte must convert back to itself; header and tag offsets have no
    // way back and were left above.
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
  // 16,773,088 is a multiple of 16 but one cipher block short of chunk 1, so block alignment alone
  // is not enough. 50,000,000 is the end of the plaintext, where no chunk begins.
  for (const unsigned long p : {16773088ul, 16773105ul, 1ul, 50000000ul}) EXPECT_FALSE(h.valid_plain_start_offset(p)) << p;
  for (const unsigned long c : {4096ul, 16777216ul, 33554432ul}) EXPECT_TRUE(h.valid_cipher_start_offset(c)) << c;
  // Offset 0 is a multiple of the chunk size, yet chunk 0 starts after the header. 50,331,648 is
  // three chunk sizes, where a chunk 3 would start if the file did not end at 50,004,144.
  for (const unsigned long c : {0ul, 4097ul, 16777200ul, 50331648ul}) EXPECT_FALSE(h.valid_cipher_start_offset(c)) << c;

  // Tag bytes belong to a chunk although they have no plain offset: 16,777,210 gives id 0 here,
  // while cipher_to_plain_offset refuses the bytes of that tag. Header bytes and offsets past the
  // end belong to no chunk, and id then keeps its 99.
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
  // The header and chunk sizes stay as they were and only the totals shrink, to 4,096 + 1 + 16 =
  // 4,113 stored bytes. The chunk ends far short of kC, so its end has to come from the totals.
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
  // Parts begin on chunk boundaries, and chunks left over by the division go one each to the first
  // parts. For 10 chunks in 4 parts the starts are chunks 0, 3, 6 and 8, the last at 8 *
  // 16,777,216 = 134,217,728. A part with no chunk begins at the end of the file.
  const struct {
    unsigned long chunks, parts;
    std::vector<unsigned long> cipher_starts;
  } cases[] = {
      {10, 4, {4096, 50331648, 100663296, 134217728}},  // 3, 3, 2 and 2 chunks
      {3, 5, {4096, 16777216, 33554432, 50331648, 50331648}},  // the last two empty
      {10, 1, {4096}},
  };
  for (const auto& c : cases) {
    // The last chunk is full as well in these cases, so the file is a whole number of chunk sizes
    // and the plaintext loses only the tags and the header.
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
      // Chunk k after the first starts at plain k * kP - kH, so chunk 3 starts at 50,327,504. Part
      // 0 is handled apart because its stored start gives k = 0, and the unsigned subtraction
      // would wrap.
      EXPECT_EQ(plain_start, expected_plain);
    }
  }
  unsigned long out = 3;
  // A part index equal to the part count is refused and the output keeps its value. chunk_parts in
  // file_crypt.cc depends on this: it presets end to the total size and asks for part + 1, which
  // for its last part is this case.
  EXPECT_EQ(h.cipher_partition(4, 4, out), -1);
  EXPECT_EQ(h.plain_partition(0, 0, out), -1);
  EXPECT_EQ(h.cipher_partition(0, 0, out), -1);
  EXPECT_EQ(out, 3u);
}

using quorvantix::ByteRange;
using quorvantix::ChunkGeometry;

// The factories give the worked example from either end, and the header
// agrees with the value it forwards to.
TEST(ChunkGeometryValue, FactoriesOfTheWorkedExample) {
  // From the file size, the count is 50,004,144 / 16,777,216 rounded up to 3, and taking off the
  // header and three tags gives 50,004,144 - 4,096 - 48 = 50,000,000, the size the other factory
  // starts from.
  const ChunkGeometry writer = ChunkGeometry::for_plain_size(kH, kC, 50000000);
  const ChunkGeometry reader = ChunkGeometry::for_file_size(kH, kC, 50004144);
  for (const ChunkGeometry* g : {&writer, &reader}) {
    EXPECT_EQ(g->header_size(), kH);
    EXPECT_EQ(g->cipher_chunk_size(), kC);
    EXPECT_EQ(g->plain_chunk_size(), kP);
    EXPECT_EQ(g->plain_total_size(), 50000000u);
    EXPECT_EQ(g->cipher_total_size(), 50004144u);
    EXPECT_EQ(g->chunk_count(), 3u);
    EXPECT_TRUE(g->describes_file());
    EXPECT_EQ(g->cipher_chunk_range(1), (ByteRange{16777216, 33554432}));
    EXPECT_EQ(g->plain_chunk_range(2), (ByteRange{33550304, 50000000}));
    EXPECT_FALSE(g->plain_chunk_range(3));
    EXPECT_EQ(g->cipher_to_plain_offset(50004127), 49999999u);
    EXPECT_FALSE(g->cipher_to_plain_offset(16777200));  // chunk 0's tag
  }
  CtrMacHeader h = worked_example();
  EXPECT_EQ(h.geometry().chunk(2)->cipher, writer.chunk(2)->cipher);

  // One plain byte: T = H + 17, one chunk.
  const ChunkGeometry one = ChunkGeometry::for_plain_size(kH, kC, 1);
  EXPECT_EQ(one.cipher_total_size(), kH + 17);
  EXPECT_EQ(ChunkGeometry::for_file_size(kH, kC, kH + 17).plain_total_size(), 1u);
}

TEST(ChunkGeometryValue, FactoriesRefuseSizesThatMakeNoFile) {
  using Reason = quorvantix::HeaderError::Reason;
  // A chunk of kH + 16 bytes has room for the header and a tag but for no plain byte. From the
  // file side, 8,192 + 16 would leave a last chunk that is only a tag, and 8,192 + 1 one shorter
  // than a tag. A plain size of ~0ul would wrap as soon as the header and tags were added.
  const struct {
    bool from_plain;
    std::uint64_t header, chunk, size;
    Reason reason;
    const char* message;
  } cases[] = {
      {true, kH, kH + 16, 10, Reason::kChunkSize, "ChunkGeometry: cipher_chunk_size is invalid"},
      {true, kH, 0, 10, Reason::kChunkSize, "ChunkGeometry: cipher_chunk_size is invalid"},
      {true, kH, kC, 0, Reason::kPlainSize, "ChunkGeometry: plain_total_size is invalid"},
      {true, kH, kC, ~0ul, Reason::kPlainSize, "ChunkGeometry: plain_total_size is invalid"},
      {false, kH, kC, kH + 16, Reason::kCipherSize, "ChunkGeometry: cipher_total_size is invalid"},
      {false, kH, kC, 1ul << 63, Reason::kCipherSize, "ChunkGeometry: cipher_total_size is invalid"},
      {false, kH, kH + 16, 100000, Reason::kChunkSize, "ChunkGeometry: cipher_chunk_size is invalid"},
      {false, kH, 8192, 8192 + 16, Reason::kCipherSize, "ChunkGeometry: cipher_total_size is invalid"},
      {false, kH, 8192, 8192 + 1, Reason::kCipherSize, "ChunkGeometry: cipher_total_size is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    try {
      if (c.from_plain) {
        ChunkGeometry::for_plain_size(c.header, c.chunk, c.size);
      } else {
        ChunkGeometry::for_file_size(c.header, c.chunk, c.size);
      }
      // Reached when nothing was thrown; without it a factory that took a bad size would pass
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const quorvantix::HeaderError& e) {
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A last chunk of 17 bytes holds one ciphertext byte.
  EXPECT_EQ(ChunkGeometry::for_file_size(kH, 8192, 8192 + 17).plain_total_size(), 8192u - 16 - kH + 1);
}

// parts(n) cut the chunks as the partition functions do (3, 3, 2 and 2 of
// 10; 1, 1, 1 and two empty parts of 3), and for_each_chunk walks each
// part's chunks in order, covering its ranges without a gap.
TEST(ChunkGeometryValue, PartsAndTheChunkWalk) {
  // first_chunks has one entry more than there are parts, so entry i + 1 is the end of part i.
  // With 3 chunks in 5 parts, parts 3 and 4 run from 3 to 3.
  const struct {
    std::uint64_t chunks, parts;
    std::vector<std::uint64_t> first_chunks;
  } cases[] = {
      {10, 4, {0, 3, 6, 8, 10}},
      {3, 5, {0, 1, 2, 3, 3, 3}},
      {10, 1, {0, 10}},
  };
  for (const auto& c : cases) {
    const ChunkGeometry g = ChunkGeometry::for_file_size(kH, kC, c.chunks * kC);
    ASSERT_EQ(g.chunk_count(), c.chunks);
    for (std::uint64_t i = 0; i < c.parts; ++i) {
      SCOPED_TRACE(std::to_string(i) + " of " + std::to_string(c.parts));
      const auto part = g.part(c.parts, i);
      ASSERT_TRUE(part);
      EXPECT_EQ(part->first_chunk, c.first_chunks[i]);
      EXPECT_EQ(part->end_chunk, c.first_chunks[i + 1]);
      EXPECT_EQ(part->cipher.begin, *g.cipher_partition(c.parts, i));
      EXPECT_EQ(part->plain.begin, *g.plain_partition(c.parts, i));
      // These three move with the walk, so a gap, an overlap or a chunk out of order fails at the
      // chunk where it happens. For an empty part the visitor is not called, and the checks after
      // the walk hold because begin equals end.
      std::uint64_t next_id = part->first_chunk, plain_at = part->plain.begin, cipher_at = part->cipher.begin;
      EXPECT_TRUE(quorvantix::for_each_chunk(g, *part, [&](const quorvantix::Chunk& chunk) {
        EXPECT_EQ(chunk.id, next_id++);
        EXPECT_EQ(chunk.plain.begin, plain_at);
        EXPECT_EQ(chunk.cipher.begin, cipher_at);
        EXPECT_EQ(chunk.cipher.size(), chunk.plain.size() + 16);
        plain_at = chunk.plain.end;
        cipher_at = chunk.cipher.end;
      }));
      EXPECT_EQ(next_id, part->end_chunk);
      EXPECT_EQ(plain_at, part->plain.end);
      EXPECT_EQ(cipher_at, part->cipher.end);
    }
    EXPECT_FALSE(g.part(c.parts, c.parts));
    EXPECT_FALSE(g.part(0, 0));
  }
  // A run of chunks of the caller's choosing.
  const ChunkGeometry example = ChunkGeometry::for_plain_size(kH, kC, 50000000);
  // The bounds are chunk ids with the end excluded. An empty run at the end of the file is still a
  // value, placed at the total sizes, while a reversed run or an end above the chunk count gives
  // none.
  const auto tail = example.chunk_run(1, 3);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->plain, (ByteRange{16773104, 50000000}));
  EXPECT_EQ(tail->cipher, (ByteRange{16777216, 50004144}));
  const auto none = example.chunk_run(3, 3);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(none->cipher, (ByteRange{50004144, 50004144}));
  EXPECT_FALSE(example.chunk_run(2, 1));
  EXPECT_FALSE(example.chunk_run(0, 4));

  // A visitor that returns false stops the walk.
  const ChunkGeometry g = ChunkGeometry::for_file_size(kH, kC, 10 * kC);
  // Calls 1 to 3 return true and the fourth returns false, so six of the ten chunks are not
  // visited.
  int calls = 0;
  EXPECT_FALSE(quorvantix::for_each_chunk(g, g.whole_file(), [&](const quorvantix::Chunk&) { return ++calls < 4; }));
  EXPECT_EQ(calls, 4);
}

// Small geometries against a byte-by-byte model of a writer: plain bytes are
// laid down one after the other from offset H, skipping 16 bytes for a tag
// wherever a chunk's ciphertext area is full, and the file ends with the
// last tag. Every offset of every coordinate system is then checked.
TEST(ChunkGeometryValue, AgreesWithAByteByByteLayout) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    // C is at least H + 17, which leaves chunk 0 room for one plain byte. Sizes this small put
    // many chunk edges into a short plaintext.
    const std::uint64_t H = rng() % 40, C = H + 17 + rng() % 40, L = 1 + rng() % 300;
    SCOPED_TRACE("H " + std::to_string(H) + " C " + std::to_string(C) + " L " + std::to_string(L));
    std::vector<std::uint64_t> stored_at;  // cipher offset of each plain byte
    std::uint64_t at = H;
    for (std::uint64_t p = 0; p < L; ++p) {
      // The tag is skipped only when another byte is waiting, so a plaintext that exactly fills a
      // chunk does not open an empty one. With H 0, C 17 and L 2, byte 0 lies at 0, byte 1 at 17,
      // and T is 18 + 16 = 34.
      if (at % C == C - 16) at += 16;
      stored_at.push_back(at++);
    }
    const std::uint64_t T = at + 16;
    const ChunkGeometry g = ChunkGeometry::for_plain_size(H, C, L);
    ASSERT_EQ(g.cipher_total_size(), T);
    ASSERT_EQ(ChunkGeometry::for_file_size(H, C, T).plain_total_size(), L);
    ASSERT_EQ(g.chunk_count(), (T + C - 1) / C);

    // Header bytes, tags and the 40 offsets past the end keep -1, the model's answer for no plain
    // byte.
    std::vector<long> plain_at(T + 40, -1);
    for (std::uint64_t p = 0; p < L; ++p) plain_at[stored_at[p]] = static_cast<long>(p);
    for (std::uint64_t c = 0; c < T + 40; ++c) {
      const auto p = g.cipher_to_plain_offset(c);
      ASSERT_EQ(p ? static_cast<long>(*p) : -1, plain_at[c]) << "cipher " << c;
      const bool chunk_start = c >= H && c < T && (c == H || c % C == 0);
      ASSERT_EQ(g.valid_cipher_start_offset(c), chunk_start) << "cipher " << c;
    }
    for (std::uint64_t p = 0; p < L + 5; ++p) {
      ASSERT_EQ(g.plain_to_cipher_offset(p), p < L ? std::optional<std::uint64_t>(stored_at[p]) : std::nullopt);
      const bool chunk_start = p < L && (p == 0 || stored_at[p] % C == 0);
      ASSERT_EQ(g.valid_plain_start_offset(p), chunk_start) << "plain " << p;
    }
    // Every plain byte lies in exactly the chunk whose ranges hold it.
    std::uint64_t covered = 0;
    // An ASSERT in here returns from the visitor, not from the test, and the walk goes on. The
    // count after it also catches chunks missing at the end, which no check inside the visitor
    // could see.
    quorvantix::for_each_chunk(g, g.whole_file(), [&](const quorvantix::Chunk& chunk) {
      for (std::uint64_t p = chunk.plain.begin; p < chunk.plain.end; ++p) {
        ASSERT_EQ(p, covered++);
        ASSERT_GE(stored_at[p], chunk.cipher.begin);
        ASSERT_LT(stored_at[p], chunk.cipher.end - 16);
        ASSERT_EQ(g.plain_chunk_id(p), chunk.id);
        ASSERT_EQ(g.cipher_chunk_id(stored_at[p]), chunk.id);
      }
    });
    ASSERT_EQ(covered, L);
  }
}

}  // namespace
