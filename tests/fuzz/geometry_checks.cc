/*
 * Cross-checks the answers of a chunk geometry against each other: sizes, chunk ranges, offset
 * maps in both directions and partitions. GeometryCheck holds the checks and works on a View,
 * which is either a ChunkGeometry itself or a HeaderView that turns CtrMacHeader's
 * int-and-reference answers into optionals. check_all drives it, running sizes() first because the
 * later checks divide by the chunk count and rely on the total staying below 2^63. The
 * ChunkGeometry overload goes on to check parts and chunk runs with check_part. Probes pick the
 * samples, used raw to reach past the end and reduced by a modulus to land inside.
 */
#include "tests/fuzz/geometry_checks.h"

#include <algorithm>
#include <optional>

#include "quorvantix/ctr_mac.h"
#include "tests/fuzz/fuzz_input.h"

namespace fuzz {
namespace {

using quorvantix::ByteRange;
using quorvantix::ChunkGeometry;
using u64 = std::uint64_t;
using ul = unsigned long;
using Offset = std::optional<u64>;
constexpr u64 kTag = 16;
constexpr ul kUntouched = 0xdeadbeefcafef00dul;  // an output value no answer has

// The geometry functions of a CtrMacHeader in ChunkGeometry's form, checking
// on the way that -1 leaves the output alone (the range functions: both ends
// at the total) and 0 comes with an output.
class HeaderView {
 public:
  explicit HeaderView(CtrMacHeader& h) : h_(h) {}

  u64 header_size() const { return h_.header_size; }
  u64 cipher_chunk_size() const { return h_.cipher_chunk_size; }
  u64 plain_chunk_size() const { return h_.plain_chunk_size; }
  u64 cipher_total_size() const { return h_.cipher_total_size; }
  u64 plain_total_size() const { return h_.plain_total_size; }
  u64 chunk_count() const { return h_.chunk_count; }

  Offset cipher_to_plain_offset(u64 c) const { return offset(&CtrMacHeader::cipher_to_plain_offset, c); }
  Offset plain_to_cipher_offset(u64 p) const { return offset(&CtrMacHeader::plain_to_cipher_offset, p); }
  bool valid_plain_start_offset(u64 p) const { return h_.valid_plain_start_offset(p); }
  bool valid_cipher_start_offset(u64 c) const { return h_.valid_cipher_start_offset(c); }
  Offset plain_chunk_id(u64 p) const { return offset(&CtrMacHeader::plain_chunk_id, p); }
  Offset cipher_chunk_id(u64 c) const { return offset(&CtrMacHeader::cipher_chunk_id, c); }
  Offset plain_start_offset(u64 k) const { return offset(&CtrMacHeader::plain_start_offset, k); }
  Offset cipher_start_offset(u64 k) const { return offset(&CtrMacHeader::cipher_start_offset, k); }
  std::optional<ByteRange> plain_chunk_range(u64 k) const {
    return range(&CtrMacHeader::plain_chunk_range, k, h_.plain_total_size);
  }
  std::optional<ByteRange> cipher_chunk_range(u64 k) const {
    return range(&CtrMacHeader::cipher_chunk_range, k, h_.cipher_total_size);
  }
  Offset plain_partition(u64 n, u64 i) const { return partition(&CtrMacHeader::plain_partition, n, i); }
  Offset cipher_partition(u64 n, u64 i) const { return partition(&CtrMacHeader::cipher_partition, n, i); }

 private:
  // Calls f through a member pointer, so every single-output query shares one test of the
  // convention. The output starts at kUntouched, which is how a write made before returning -1 is
  // noticed.
  Offset offset(int (CtrMacHeader::*f)(ul, ul&), u64 in) const {
    ul out = kUntouched;
    const int result = (h_.*f)(in, out);
    FUZZ_CHECK(result == 0 || result == -1);
    if (result == -1) {
      FUZZ_CHECK_EQ(out, kUntouched);
      return std::nullopt;
    }
    return out;
  }
  // Unlike offset(), a refusal here must write: both ends become total, which gives an empty range
  // at the end. The caller passes the plain or the cipher total to match f.
  std::optional<ByteRange> range(int (CtrMacHeader::*f)(ul, ul&, ul&), u64 k, u64 total) const {
    ul begin = kUntouched, end = kUntouched;
    const int result = (h_.*f)(k, begin, end);
    FUZZ_CHECK(result == 0 || result == -1);
    if (result == -1) {
      FUZZ_CHECK_EQ(begin, total);
      FUZZ_CHECK_EQ(end, total);
      return std::nullopt;
    }
    return ByteRange{begin, end};
  }
  Offset partition(int (CtrMacHeader::*f)(ul, ul, ul&), u64 n, u64 i) const {
    ul out = kUntouched;
    const int result = (h_.*f)(n, i, out);
    FUZZ_CHECK(result == 0 || result == -1);
    if (result == -1) {
      FUZZ_CHECK_EQ(out, kUntouched);
      return std::nullopt;
    }
    return out;
  }

  // Not owned; the header has to outlive the view.
  CtrMacHeader& h_;
};

// The sizes are read once, at construction, and every later answer is compared with those copies,
// so the view must not change while a check exists. The view is kept by reference and must outlive
// it.
template <class View>
class GeometryCheck {
 public:
  explicit GeometryCheck(const View& g)
      : g_(g),
        H(g.header_size()),
        C(g.cipher_chunk_size()),
        P(g.plain_chunk_size()),
        T(g.cipher_total_size()),
        L(g.plain_total_size()),
        N(g.chunk_count()) {}

  void sizes() {
    // For C below 16 the subtraction wraps to a huge value and the first test passes, so the
    // second is what rejects it: C = 8 gives 2^64 - 8.
    FUZZ_CHECK(H < C - kTag && C > kTag);  // H + 16 < C, without its overflow
    FUZZ_CHECK_EQ(P, C - kTag);
    FUZZ_CHECK(L >= 1);
    FUZZ_CHECK(N >= 1);
    // Rounds T / C up without forming T + C - 1, which could overflow. With H = 10, C = 40 and T =
    // 100 this is 2 + 1 = 3 chunks, with cipher ranges [10,40), [40,80), [80,100) and plain ranges
    // [0,14), [14,38), [38,42).
    FUZZ_CHECK_EQ(N, T / C + (T % C != 0));
    // The file is the header region, every plain byte once and one tag per chunk.
    const unsigned __int128 file = static_cast<unsigned __int128>(H) + L +
                                   static_cast<unsigned __int128>(kTag) * N;
    // The sum is taken in 128 bits so that a wrapped total cannot happen to equal T. In the
    // example above, 10 + 42 + 3 * 16 = 100.
    FUZZ_CHECK(file == T);
    FUZZ_CHECK(T < (u64{1} << 63));
  }

  // Requires k < N. Checks the chunk's own ranges, its join with the chunk before it, then sends
  // its edge offsets through plain_offset and cipher_offset.
  void chunk(u64 k) {
    const std::optional<ByteRange> plain = g_.plain_chunk_range(k);
    const std::optional<ByteRange> cipher = g_.cipher_chunk_range(k);
    FUZZ_CHECK(plain && cipher);
    FUZZ_CHECK(plain->begin < plain->end);
    FUZZ_CHECK_EQ(cipher->size(), plain->size() + kTag);
    FUZZ_CHECK(cipher->size() <= C);
    if (k == 0) {
      FUZZ_CHECK_EQ(plain->begin, 0u);
      FUZZ_CHECK_EQ(cipher->begin, H);
    } else {
      const std::optional<ByteRange> plain_before = g_.plain_chunk_range(k - 1);
      const std::optional<ByteRange> cipher_before = g_.cipher_chunk_range(k - 1);
      FUZZ_CHECK(plain_before && cipher_before);
      FUZZ_CHECK_EQ(plain_before->end, plain->begin);
      FUZZ_CHECK_EQ(cipher_before->end, cipher->begin);
      // Only chunk 0 begins off a multiple of C, because the header region takes the front of its
      // C bytes.
      FUZZ_CHECK_EQ(cipher->begin % C, 0u);
    }
    if (k + 1 == N) {
      FUZZ_CHECK_EQ(plain->end, L);
      FUZZ_CHECK_EQ(cipher->end, T);
    } else {
      // Cannot wrap: k + 1 < N means that (k + 1) * C lies below T.
      FUZZ_CHECK_EQ(cipher->end, (k + 1) * C);
    }

    FUZZ_CHECK(g_.plain_start_offset(k) == Offset(plain->begin));
    FUZZ_CHECK(g_.cipher_start_offset(k) == Offset(cipher->begin));
    FUZZ_CHECK(g_.valid_plain_start_offset(plain->begin));
    FUZZ_CHECK(g_.valid_cipher_start_offset(cipher->begin));
    // In a one-byte chunk, begin + 1 is already the next chunk's start or the end of the file, and
    // end - 1 is begin itself, so neither test would hold.
    if (plain->size() > 1) {
      FUZZ_CHECK(!g_.valid_plain_start_offset(plain->begin + 1));
      FUZZ_CHECK(!g_.valid_plain_start_offset(plain->end - 1));
    }
    // Needs no size guard: a cipher range has at least 17 bytes, one of data and 16 of tag, so
    // both offsets fall inside the chunk and off its start.
    FUZZ_CHECK(!g_.valid_cipher_start_offset(cipher->begin + 1));
    FUZZ_CHECK(!g_.valid_cipher_start_offset(cipher->end - 1));

    for (const u64 p : {plain->begin, plain->end - 1}) plain_offset(p);
    // The first and last data bytes, then the first and last tag bytes: both sides of the border
    // where cipher offsets stop mapping to plain ones.
    for (const u64 c : {cipher->begin, cipher->end - kTag - 1, cipher->end - kTag, cipher->end - 1}) {
      cipher_offset(c);
    }
  }

  void outside_chunks(u64 k) {
    FUZZ_CHECK(!g_.plain_chunk_range(k));
    FUZZ_CHECK(!g_.cipher_chunk_range(k));
    FUZZ_CHECK(!g_.plain_start_offset(k));
    FUZZ_CHECK(!g_.cipher_start_offset(k));
  }

  // Plain offset p, inside the file or not.
  void plain_offset(u64 p) {
    if (p >= L) {
      FUZZ_CHECK(!g_.plain_to_cipher_offset(p));
      FUZZ_CHECK(!g_.plain_chunk_id(p));
      FUZZ_CHECK(!g_.valid_plain_start_offset(p));
      return;
    }
    const Offset cipher = g_.plain_to_cipher_offset(p);
    const Offset id = g_.plain_chunk_id(p);
    FUZZ_CHECK(cipher && id);
    FUZZ_CHECK(*id < N);
    FUZZ_CHECK(g_.cipher_to_plain_offset(*cipher) == Offset(p));
    FUZZ_CHECK(g_.cipher_chunk_id(*cipher) == id);
    const std::optional<ByteRange> plain_range = g_.plain_chunk_range(*id);
    const std::optional<ByteRange> cipher_range = g_.cipher_chunk_range(*id);
    FUZZ_CHECK(plain_range && cipher_range);
    FUZZ_CHECK(plain_range->begin <= p && p < plain_range->end);
    FUZZ_CHECK(cipher_range->begin <= *cipher && *cipher < cipher_range->end - kTag);
    // Equal distance from the chunk start ties the two maps together. With H = 10, C = 40 and T =
    // 100, plain 20 is 6 bytes into chunk 1, [14,38), so its cipher offset is 40 + 6 = 46.
    FUZZ_CHECK_EQ(*cipher - cipher_range->begin, p - plain_range->begin);
    FUZZ_CHECK_EQ(g_.valid_plain_start_offset(p), p == plain_range->begin);
  }

  // Cipher offset c, anywhere: header region, ciphertext, tag or past the end.
  void cipher_offset(u64 c) {
    if (c < H || c >= T) {
      FUZZ_CHECK(!g_.cipher_to_plain_offset(c));
      FUZZ_CHECK(!g_.cipher_chunk_id(c));
      FUZZ_CHECK(!g_.valid_cipher_start_offset(c));
      return;
    }
    const Offset id = g_.cipher_chunk_id(c);
    FUZZ_CHECK(id && *id < N);
    const std::optional<ByteRange> plain_range = g_.plain_chunk_range(*id);
    const std::optional<ByteRange> cipher_range = g_.cipher_chunk_range(*id);
    FUZZ_CHECK(plain_range && cipher_range);
    FUZZ_CHECK(cipher_range->begin <= c && c < cipher_range->end);
    FUZZ_CHECK_EQ(g_.valid_cipher_start_offset(c), c == cipher_range->begin);
    const Offset plain = g_.cipher_to_plain_offset(c);
    // The last 16 bytes of the range are the tag: they belong to a chunk, so the id above is
    // present, yet they have no plain offset.
    if (c >= cipher_range->end - kTag) {
      FUZZ_CHECK(!plain);
      return;
    }
    FUZZ_CHECK(plain.has_value());
    FUZZ_CHECK_EQ(*plain - plain_range->begin, c - cipher_range->begin);
    FUZZ_CHECK(g_.plain_to_cipher_offset(*plain) == Offset(c));
  }

  // Every part of n when n is small, a sample of them otherwise.
  void partition(u64 n, const std::vector<u64>& probes) {
    // Index n is one past the last part and must be refused for every n, including 0, where no
    // part exists.
    FUZZ_CHECK(!g_.plain_partition(n, n));
    FUZZ_CHECK(!g_.cipher_partition(n, n));
    FUZZ_CHECK(!g_.plain_partition(n, ~u64{0}));
    // Also keeps the division by n below from being a division by zero.
    if (n == 0) return;

    std::vector<u64> parts;
    if (n <= 8) {
      for (u64 i = 0; i < n; ++i) parts.push_back(i);
    } else {
      // Candidates sit at both ends, in the middle and around N, where parts start to be empty
      // once n exceeds N. Those not below n are dropped; n is at least 9 here, so n - 2 does not
      // wrap.
      for (const u64 i : {u64{0}, u64{1}, N - 1, N, N + 1, n / 2, n - 2, n - 1}) {
        if (i < n) parts.push_back(i);
      }
      for (std::size_t p = 0; p < probes.size() && p < 2; ++p) parts.push_back(probes[p] % n);
      // Sorted order is needed twice: by the binary search in examined, and by the loop, which
      // expects starts that never go back. Duplicates go so that each part is compared with a
      // lower one.
      std::sort(parts.begin(), parts.end());
      parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
    }
    const auto examined = [&](u64 i) { return std::binary_search(parts.begin(), parts.end(), i); };
    // With N = 10 and n = 4 this is 2, so each part holds 2 or 3 chunks. When n exceeds N it is 0
    // and parts hold one chunk or none.
    const u64 smallest = N / n;  // chunks in the smaller parts
    u64 previous_plain = 0, previous_cipher = H;
    for (const u64 i : parts) {
      const Offset plain = g_.plain_partition(n, i);
      const Offset cipher = g_.cipher_partition(n, i);
      FUZZ_CHECK(plain && cipher);
      if (i == 0) {
        FUZZ_CHECK_EQ(*plain, 0u);
        FUZZ_CHECK_EQ(*cipher, H);
      }
      FUZZ_CHECK(*plain >= previous_plain && *plain <= L);
      FUZZ_CHECK(*cipher >= previous_cipher && *cipher <= T);
      // A part that starts at the end is empty. It has no chunk start to validate, so only the
      // agreement of both totals is checked.
      if (*plain == L) {
        FUZZ_CHECK_EQ(*cipher, T);
      } else {
        FUZZ_CHECK(g_.valid_plain_start_offset(*plain));
        FUZZ_CHECK(g_.valid_cipher_start_offset(*cipher));
        FUZZ_CHECK(g_.plain_to_cipher_offset(*plain) == cipher);
      }
      // Between two parts examined, each part has |smallest| chunks or one more.
      const u64 first = first_chunk_at(*plain);
      // Sizes can be compared only between neighbours. As the list is sorted and unique, when i -
      // 1 was examined it is the entry just before i, and previous_plain is its start.
      if (i > 0 && examined(i - 1)) {
        const u64 chunks = first - first_chunk_at(previous_plain);
        FUZZ_CHECK(chunks == smallest || chunks == smallest + 1);
      }
      // Part i starts at chunk i * smallest plus one for each larger part before it.
      FUZZ_CHECK(first <= std::min<u64>(N, i * (smallest + 1)));
      FUZZ_CHECK(first >= std::min<u64>(N, i * smallest));
      previous_plain = *plain;
      previous_cipher = *cipher;
    }
    // The loop measures a part by the start of the next one, which the last part lacks, so its
    // size is taken up to N.
    if (examined(n - 1)) {
      FUZZ_CHECK(N - first_chunk_at(*g_.plain_partition(n, n - 1)) <= smallest + 1);
    }
  }

  // The id of the chunk that starts at |plain|, N for the end of the file.
  u64 first_chunk_at(u64 plain) {
    // The end offset lies in no chunk and plain_chunk_id refuses it, so N stands in and an empty
    // part at the end counts zero chunks.
    if (plain == L) return N;
    const Offset id = g_.plain_chunk_id(plain);
    FUZZ_CHECK(id.has_value());
    return *id;
  }

 private:
  const View& g_;

 protected:
  const u64 H, C, P, T, L, N;
};

template <class View>
void check_all(const View& view, const std::vector<u64>& probes) {
  GeometryCheck<View> check(view);
  check.sizes();
  const u64 n = view.chunk_count();
  // With one chunk, n - 2 wraps to the largest value; the k < n test drops it, along with id 1.
  for (const u64 k : {u64{0}, u64{1}, n / 2, n - 2, n - 1}) {
    if (k < n) check.chunk(k);
  }
  for (std::size_t p = 0; p < probes.size() && p < 2; ++p) check.chunk(probes[p] % n);
  // The largest id is included because arithmetic such as k + 1 would wrap on it.
  for (const u64 k : {n, n + 1, ~u64{0}}) check.outside_chunks(k);
  for (const u64 probe : probes) {
    check.plain_offset(probe % view.plain_total_size());
    check.plain_offset(probe);
    // Past the end by up to two chunks, unless that wraps.
    const u64 span = view.cipher_total_size() + 2 * view.cipher_chunk_size();
    // The comparison also guarantees a non-zero modulus.
    if (span > view.cipher_total_size()) check.cipher_offset(probe % span);
    check.cipher_offset(probe);
  }
  // n + 1 parts are one more than there are chunks, so at least one part has to be empty.
  for (const u64 parts : {u64{1}, u64{3}, n, n + 1}) check.partition(parts, probes);
  // The remainder may be 0, which exercises the request for no parts at all.
  for (std::size_t i = 0; i < probes.size() && i < 2; ++i) check.partition(probes[i] % 64, probes);
  // Unreduced, so the number of parts can be far above the number of chunks.
  if (!probes.empty()) check.partition(probes.front(), probes);
}

// A part, as ChunkGeometry::part and chunk_run give it, against the
// partition functions and the chunks themselves.
void check_part(const ChunkGeometry& g, const quorvantix::Part& part) {
  const u64 N = g.chunk_count();
  FUZZ_CHECK(part.first_chunk <= part.end_chunk && part.end_chunk <= N);
  // The ByteRange here is only a pair, not a range: begin holds the plain start of chunk k and end
  // its cipher start. For k = N, which has no chunk, both are the totals.
  const auto start = [&](u64 k) {
    return k == N ? ByteRange{g.plain_total_size(), g.cipher_total_size()}
                  : ByteRange{*g.plain_start_offset(k), *g.cipher_start_offset(k)};
  };
  FUZZ_CHECK_EQ(part.plain.begin, start(part.first_chunk).begin);
  FUZZ_CHECK_EQ(part.cipher.begin, start(part.first_chunk).end);
  FUZZ_CHECK_EQ(part.plain.end, start(part.end_chunk).begin);
  FUZZ_CHECK_EQ(part.cipher.end, start(part.end_chunk).end);
  // Bounds the cost: only parts of at most 8 chunks are walked, while longer ones have just their
  // ends checked.
  if (part.end_chunk - part.first_chunk > 8) return;
  // Where the next chunk must begin. The callback advances all three, so a skipped, repeated or
  // reordered chunk fails at once, and the comparisons after the walk catch one that stops early.
  // An empty part leaves them unchanged.
  u64 next = part.first_chunk, plain = part.plain.begin, cipher = part.cipher.begin;
  const bool walked = quorvantix::for_each_chunk(g, part, [&](const quorvantix::Chunk& c) {
    FUZZ_CHECK_EQ(c.id, next);
    FUZZ_CHECK(c.plain == *g.plain_chunk_range(c.id));
    FUZZ_CHECK(c.cipher == *g.cipher_chunk_range(c.id));
    FUZZ_CHECK_EQ(c.plain.begin, plain);
    FUZZ_CHECK_EQ(c.cipher.begin, cipher);
    ++next;
    plain = c.plain.end;
    cipher = c.cipher.end;
  });
  FUZZ_CHECK(walked);
  FUZZ_CHECK_EQ(next, part.end_chunk);
  FUZZ_CHECK_EQ(plain, part.plain.end);
  FUZZ_CHECK_EQ(cipher, part.cipher.end);
}

}  // namespace

void check_chunk_geometry(const ChunkGeometry& geometry, const std::vector<std::uint64_t>& probes) {
  FUZZ_CHECK(geometry.describes_file());
  check_all(geometry, probes);
  const u64 N = geometry.chunk_count();
  // N is one past the last id, so it must give no chunk. With a single chunk, 0 and N - 1 are the
  // same id.
  for (const u64 k : {u64{0}, N - 1, N}) {
    const std::optional<quorvantix::Chunk> chunk = geometry.chunk(k);
    FUZZ_CHECK_EQ(chunk.has_value(), k < N);
    if (chunk) {
      FUZZ_CHECK_EQ(chunk->id, k);
      FUZZ_CHECK(chunk->plain == *geometry.plain_chunk_range(k));
      FUZZ_CHECK(chunk->cipher == *geometry.cipher_chunk_range(k));
    }
  }
  check_part(geometry, geometry.whole_file());
  FUZZ_CHECK_EQ(geometry.whole_file().first_chunk, 0u);
  FUZZ_CHECK_EQ(geometry.whole_file().end_chunk, N);
  for (std::size_t p = 0; p < probes.size() && p < 2; ++p) {
    const u64 probe = probes[p];
    // Gives 1 to 64 parts, never 0, as the index below is reduced by this number. A probe of
    // 0x1234 gives 52 + 1 = 53 parts and the middle index 0x12 % 53 = 18.
    const u64 parts = probe % 64 + 1;
    for (const u64 i : {u64{0}, (probe >> 8) % parts, parts - 1}) {
      const std::optional<quorvantix::Part> part = geometry.part(parts, i);
      FUZZ_CHECK(part.has_value());
      check_part(geometry, *part);
      FUZZ_CHECK(Offset(part->plain.begin) == geometry.plain_partition(parts, i));
      FUZZ_CHECK(Offset(part->cipher.begin) == geometry.cipher_partition(parts, i));
      // A part ends where the next one begins, and the last ends at the plain total, since
      // partition index parts is refused.
      const Offset next = i + 1 < parts ? geometry.plain_partition(parts, i + 1)
                                        : Offset(geometry.plain_total_size());
      FUZZ_CHECK(Offset(part->plain.end) == next);
    }
    FUZZ_CHECK(!geometry.part(parts, parts));
    // Picks 0 <= first <= end <= N, so empty runs occur too. The second modulus is at least 1
    // because first is at most N. With N = 10, first = 1 and high bits of 5, end is 1 + 5 % 10 =
    // 6.
    const u64 first = probe % (N + 1), end = first + (probe >> 32) % (N + 1 - first);
    const std::optional<quorvantix::Part> run = geometry.chunk_run(first, end);
    FUZZ_CHECK(run && run->first_chunk == first && run->end_chunk == end);
    check_part(geometry, *run);
    // A run whose first chunk lies after its end must be refused, as must one that ends beyond N.
    FUZZ_CHECK(!geometry.chunk_run(end + 1, end));
    FUZZ_CHECK(!geometry.chunk_run(first, N + 1));
  }
}

// The header's functions forward to its geometry(), whose parts and chunk
// runs the other overload checks where the geometry is made.
void check_chunk_geometry(CtrMacHeader& header, const std::vector<std::uint64_t>& probes) {
  // The temporary view lives until check_all returns, which covers the GeometryCheck that refers
  // to it.
  check_all(HeaderView(header), probes);
  FUZZ_CHECK(header.geometry().describes_file());
}

}  // namespace fuzz
