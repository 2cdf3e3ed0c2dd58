#include "tests/fuzz/geometry_checks.h"

#include <algorithm>

#include "quorvantix/ctr_mac.h"
#include "tests/fuzz/fuzz_input.h"

namespace fuzz {
namespace {

using u64 = std::uint64_t;
using ul = unsigned long;
constexpr u64 kTag = 16;
constexpr ul kUntouched = 0xdeadbeefcafef00dul;  // an output value no answer has

struct Range {
  ul begin = 0, end = 0;
};

class GeometryCheck {
 public:
  explicit GeometryCheck(CtrMacHeader& g)
      : g_(g),
        H(g.header_size),
        C(g.cipher_chunk_size),
        P(g.plain_chunk_size),
        T(g.cipher_total_size),
        L(g.plain_total_size),
        N(g.chunk_count) {}

  void sizes() {
    FUZZ_CHECK(H + kTag < C);
    FUZZ_CHECK(H < C - kTag);  // the same without the overflow of H + 16
    FUZZ_CHECK_EQ(P, C - kTag);
    FUZZ_CHECK(L >= 1);
    FUZZ_CHECK(N >= 1);
    FUZZ_CHECK_EQ(N, T / C + (T % C != 0));
    // The file is the header region, every plain byte once and one tag per chunk.
    const unsigned __int128 file = static_cast<unsigned __int128>(H) + L +
                                   static_cast<unsigned __int128>(kTag) * N;
    FUZZ_CHECK(file == T);
    FUZZ_CHECK(T < (u64{1} << 63));
  }

  // The chunk's ranges, after checking everything about it that its
  // neighbours do not decide.
  void chunk(u64 k) {
    Range plain, cipher;
    FUZZ_CHECK_EQ(g_.plain_chunk_range(k, plain.begin, plain.end), 0);
    FUZZ_CHECK_EQ(g_.cipher_chunk_range(k, cipher.begin, cipher.end), 0);
    FUZZ_CHECK(plain.begin < plain.end);
    FUZZ_CHECK_EQ(cipher.end - cipher.begin, plain.end - plain.begin + kTag);
    FUZZ_CHECK(cipher.end - cipher.begin <= C);
    if (k == 0) {
      FUZZ_CHECK_EQ(plain.begin, 0ul);
      FUZZ_CHECK_EQ(cipher.begin, H);
    } else {
      Range before_plain, before_cipher;
      FUZZ_CHECK_EQ(g_.plain_chunk_range(k - 1, before_plain.begin, before_plain.end), 0);
      FUZZ_CHECK_EQ(g_.cipher_chunk_range(k - 1, before_cipher.begin, before_cipher.end), 0);
      FUZZ_CHECK_EQ(before_plain.end, plain.begin);
      FUZZ_CHECK_EQ(before_cipher.end, cipher.begin);
      FUZZ_CHECK_EQ(cipher.begin % C, 0ul);
    }
    if (k + 1 == N) {
      FUZZ_CHECK_EQ(plain.end, L);
      FUZZ_CHECK_EQ(cipher.end, T);
    } else {
      FUZZ_CHECK_EQ(cipher.end, (k + 1) * C);
    }

    ul value = kUntouched;
    FUZZ_CHECK_EQ(g_.plain_start_offset(k, value), 0);
    FUZZ_CHECK_EQ(value, plain.begin);
    FUZZ_CHECK_EQ(g_.cipher_start_offset(k, value), 0);
    FUZZ_CHECK_EQ(value, cipher.begin);
    FUZZ_CHECK(g_.valid_plain_start_offset(plain.begin));
    FUZZ_CHECK(g_.valid_cipher_start_offset(cipher.begin));
    if (plain.end - plain.begin > 1) {
      FUZZ_CHECK(!g_.valid_plain_start_offset(plain.begin + 1));
      FUZZ_CHECK(!g_.valid_plain_start_offset(plain.end - 1));
    }
    FUZZ_CHECK(!g_.valid_cipher_start_offset(cipher.begin + 1));
    FUZZ_CHECK(!g_.valid_cipher_start_offset(cipher.end - 1));

    for (const ul p : {plain.begin, plain.end - 1}) plain_offset(p);
    for (const ul c : {cipher.begin, cipher.end - kTag - 1, cipher.end - kTag, cipher.end - 1}) {
      cipher_offset(c);
    }
  }

  void outside_chunks(u64 k) {
    Range range{kUntouched, kUntouched};
    FUZZ_CHECK_EQ(g_.plain_chunk_range(k, range.begin, range.end), -1);
    FUZZ_CHECK_EQ(range.begin, L);
    FUZZ_CHECK_EQ(range.end, L);
    FUZZ_CHECK_EQ(g_.cipher_chunk_range(k, range.begin, range.end), -1);
    FUZZ_CHECK_EQ(range.begin, T);
    FUZZ_CHECK_EQ(range.end, T);
    ul value = kUntouched;
    FUZZ_CHECK_EQ(g_.plain_start_offset(k, value), -1);
    FUZZ_CHECK_EQ(g_.cipher_start_offset(k, value), -1);
    FUZZ_CHECK_EQ(value, kUntouched);
  }

  // Plain offset p, inside the file or not.
  void plain_offset(ul p) {
    ul cipher = kUntouched, id = kUntouched;
    if (p >= L) {
      FUZZ_CHECK_EQ(g_.plain_to_cipher_offset(p, cipher), -1);
      FUZZ_CHECK_EQ(g_.plain_chunk_id(p, id), -1);
      FUZZ_CHECK_EQ(cipher, kUntouched);
      FUZZ_CHECK_EQ(id, kUntouched);
      FUZZ_CHECK(!g_.valid_plain_start_offset(p));
      return;
    }
    FUZZ_CHECK_EQ(g_.plain_to_cipher_offset(p, cipher), 0);
    FUZZ_CHECK_EQ(g_.plain_chunk_id(p, id), 0);
    FUZZ_CHECK(id < N);
    ul back = kUntouched, cipher_id = kUntouched;
    FUZZ_CHECK_EQ(g_.cipher_to_plain_offset(cipher, back), 0);
    FUZZ_CHECK_EQ(back, p);
    FUZZ_CHECK_EQ(g_.cipher_chunk_id(cipher, cipher_id), 0);
    FUZZ_CHECK_EQ(cipher_id, id);
    Range plain_range, cipher_range;
    FUZZ_CHECK_EQ(g_.plain_chunk_range(id, plain_range.begin, plain_range.end), 0);
    FUZZ_CHECK_EQ(g_.cipher_chunk_range(id, cipher_range.begin, cipher_range.end), 0);
    FUZZ_CHECK(plain_range.begin <= p && p < plain_range.end);
    FUZZ_CHECK(cipher_range.begin <= cipher && cipher < cipher_range.end - kTag);
    FUZZ_CHECK_EQ(cipher - cipher_range.begin, p - plain_range.begin);
    FUZZ_CHECK_EQ(g_.valid_plain_start_offset(p), p == plain_range.begin);
  }

  // Cipher offset c, anywhere: header region, ciphertext, tag or past the end.
  void cipher_offset(ul c) {
    ul plain = kUntouched, id = kUntouched;
    if (c < H || c >= T) {
      FUZZ_CHECK_EQ(g_.cipher_to_plain_offset(c, plain), -1);
      FUZZ_CHECK_EQ(g_.cipher_chunk_id(c, id), -1);
      FUZZ_CHECK_EQ(plain, kUntouched);
      FUZZ_CHECK_EQ(id, kUntouched);
      FUZZ_CHECK(!g_.valid_cipher_start_offset(c));
      return;
    }
    FUZZ_CHECK_EQ(g_.cipher_chunk_id(c, id), 0);
    FUZZ_CHECK(id < N);
    Range plain_range, cipher_range;
    FUZZ_CHECK_EQ(g_.plain_chunk_range(id, plain_range.begin, plain_range.end), 0);
    FUZZ_CHECK_EQ(g_.cipher_chunk_range(id, cipher_range.begin, cipher_range.end), 0);
    FUZZ_CHECK(cipher_range.begin <= c && c < cipher_range.end);
    FUZZ_CHECK_EQ(g_.valid_cipher_start_offset(c), c == cipher_range.begin);
    if (c >= cipher_range.end - kTag) {
      FUZZ_CHECK_EQ(g_.cipher_to_plain_offset(c, plain), -1);
      FUZZ_CHECK_EQ(plain, kUntouched);
      return;
    }
    FUZZ_CHECK_EQ(g_.cipher_to_plain_offset(c, plain), 0);
    FUZZ_CHECK_EQ(plain - plain_range.begin, c - cipher_range.begin);
    ul back = kUntouched;
    FUZZ_CHECK_EQ(g_.plain_to_cipher_offset(plain, back), 0);
    FUZZ_CHECK_EQ(back, c);
  }

  // Every part of n when n is small, a sample of them otherwise.
  void partition(u64 n, const std::vector<u64>& probes) {
    ul value = kUntouched;
    FUZZ_CHECK_EQ(g_.plain_partition(n, n, value), -1);
    FUZZ_CHECK_EQ(g_.cipher_partition(n, n, value), -1);
    FUZZ_CHECK_EQ(g_.plain_partition(n, ~0ul, value), -1);
    FUZZ_CHECK_EQ(value, kUntouched);
    if (n == 0) return;

    std::vector<u64> parts;
    if (n <= 64) {
      for (u64 i = 0; i < n; ++i) parts.push_back(i);
    } else {
      for (const u64 i : {u64{0}, u64{1}, N - 1, N, N + 1, n / 2, n - 2, n - 1}) {
        if (i < n) parts.push_back(i);
      }
      for (const u64 probe : probes) parts.push_back(probe % n);
      std::sort(parts.begin(), parts.end());
      parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
    }
    const auto examined = [&](u64 i) { return std::binary_search(parts.begin(), parts.end(), i); };
    const u64 smallest = N / n;  // chunks in the smaller parts
    u64 previous_plain = 0, previous_cipher = H;
    for (const u64 i : parts) {
      ul plain = kUntouched, cipher = kUntouched;
      FUZZ_CHECK_EQ(g_.plain_partition(n, i, plain), 0);
      FUZZ_CHECK_EQ(g_.cipher_partition(n, i, cipher), 0);
      if (i == 0) {
        FUZZ_CHECK_EQ(plain, 0ul);
        FUZZ_CHECK_EQ(cipher, H);
      }
      FUZZ_CHECK(plain >= previous_plain && plain <= L);
      FUZZ_CHECK(cipher >= previous_cipher && cipher <= T);
      if (plain == L) {
        FUZZ_CHECK_EQ(cipher, T);
      } else {
        FUZZ_CHECK(g_.valid_plain_start_offset(plain));
        FUZZ_CHECK(g_.valid_cipher_start_offset(cipher));
        ul mapped = kUntouched;
        FUZZ_CHECK_EQ(g_.plain_to_cipher_offset(plain, mapped), 0);
        FUZZ_CHECK_EQ(mapped, cipher);
      }
      // Between two parts examined, each part has |smallest| chunks or one more.
      const u64 first = first_chunk_at(plain);
      if (i > 0 && examined(i - 1)) {
        const u64 chunks = first - first_chunk_at(previous_plain);
        FUZZ_CHECK(chunks == smallest || chunks == smallest + 1);
      }
      // Part i starts at chunk i * smallest plus one for each larger part before it.
      FUZZ_CHECK(first <= std::min<u64>(N, i * (smallest + 1)));
      FUZZ_CHECK(first >= std::min<u64>(N, i * smallest));
      previous_plain = plain;
      previous_cipher = cipher;
    }
    if (examined(n - 1)) {
      ul plain = kUntouched;
      FUZZ_CHECK_EQ(g_.plain_partition(n, n - 1, plain), 0);
      FUZZ_CHECK(N - first_chunk_at(plain) <= smallest + 1);
    }
  }

 private:
  // The id of the chunk that starts at |plain|, N for the end of the file.
  u64 first_chunk_at(ul plain) {
    if (plain == L) return N;
    ul id = kUntouched;
    FUZZ_CHECK_EQ(g_.plain_chunk_id(plain, id), 0);
    return id;
  }

  CtrMacHeader& g_;
  const u64 H, C, P, T, L, N;
};

}  // namespace

void check_chunk_geometry(CtrMacHeader& header, const std::vector<std::uint64_t>& probes) {
  GeometryCheck check(header);
  check.sizes();
  const u64 n = header.chunk_count;
  for (const u64 k : {u64{0}, u64{1}, n / 2, n - 2, n - 1}) {
    if (k < n) check.chunk(k);
  }
  for (const u64 probe : probes) check.chunk(probe % n);
  for (const u64 k : {n, n + 1, ~u64{0}}) check.outside_chunks(k);
  for (const u64 probe : probes) {
    check.plain_offset(probe % header.plain_total_size);
    check.plain_offset(probe);
    // Past the end by up to two chunks, unless that wraps.
    const u64 span = header.cipher_total_size + 2 * header.cipher_chunk_size;
    if (span > header.cipher_total_size) check.cipher_offset(probe % span);
    check.cipher_offset(probe);
  }
  for (const u64 parts : {u64{1}, u64{2}, u64{3}, n, n + 1, 2 * n + 1}) check.partition(parts, probes);
  for (const u64 probe : probes) check.partition(probe % 64, probes);
  if (!probes.empty()) check.partition(probes.front(), probes);
}

}  // namespace fuzz
