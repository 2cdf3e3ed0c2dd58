// The chunk geometry of files of any size: ChunkGeometry made from a plain
// size and from a file size, the writing constructor's header and a reader's,
// and header members set by hand.
//
// Input: header size, chunk size, plain size and a file length (8 bytes each,
// little-endian), then any number of 8-byte probes that choose the chunks,
// offsets and part counts examined.
//   - for_plain_size accepts exactly H + 16 < C, L >= 1 and a file of at most
//     2^63 - 1 bytes (T = H + L + 16 ceil((H + L) / (C - 16))); for_file_size
//     accepts exactly H + 16 < T <= 2^63 - 1 with a last chunk that holds a
//     ciphertext byte; what they accept keeps the invariants of
//     geometry_checks.h, and each finds the other's geometry again;
//   - the writing constructor and a reader of its bytes agree with them;
//   - any six members set by hand may describe no file, but no geometry
//     function of the header divides by zero or reads out of bounds.
#include <memory>
#include <optional>
#include <stdexcept>

#include "quorvantix/chunk_geometry.h"
#include "quorvantix/ctr_mac.h"
#include "quorvantix/header_error.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/geometry_checks.h"
#include "tests/fuzz/kms_stand_in.h"

namespace {

using quorvantix::ChunkGeometry;
using quorvantix::HeaderError;
using u64 = std::uint64_t;
using u128 = unsigned __int128;

// Regions up to this size are also written out and read back.
constexpr u64 kLargestRegionRead = 1 << 14;

bool same(const ChunkGeometry& a, const ChunkGeometry& b) {
  return a.header_size() == b.header_size() && a.cipher_chunk_size() == b.cipher_chunk_size() &&
         a.plain_chunk_size() == b.plain_chunk_size() &&
         a.cipher_total_size() == b.cipher_total_size() &&
         a.plain_total_size() == b.plain_total_size() && a.chunk_count() == b.chunk_count();
}

// The length of the file of |plain| bytes, however large.
u128 file_length(u64 header, u64 chunk, u64 plain) {
  const u128 stream = u128{header} + plain;
  const u128 per_chunk = chunk - ChunkGeometry::kTagSize;
  return stream + ChunkGeometry::kTagSize * ((stream + per_chunk - 1) / per_chunk);
}

template <class Make>
std::optional<ChunkGeometry> attempt(Make make, HeaderError::Reason r1, HeaderError::Reason r2) {
  try {
    return make();
  } catch (const HeaderError& e) {
    FUZZ_CHECK(e.reason() == r1 || e.reason() == r2);
    return std::nullopt;
  }
}

std::unique_ptr<CtrMacHeader> read(const std::vector<char>& region, u64 length) {
  try {
    return std::make_unique<CtrMacHeader>(region.data(), region.size(), length, fuzz::stand_in_kms());
  } catch (const HeaderError& e) {
    FUZZ_CHECK(e.reason() == HeaderError::Reason::kCipherSize);
    return nullptr;
  }
}

// Every geometry function of a header whose members were set by hand, for
// crashes and undefined behaviour only.
void ask_everything(CtrMacHeader& h, const std::vector<u64>& probes) {
  unsigned long a = 0, b = 0;
  for (const u64 v : probes) {
    h.cipher_to_plain_offset(v, a);
    h.plain_to_cipher_offset(v, a);
    h.valid_plain_start_offset(v);
    h.valid_cipher_start_offset(v);
    h.plain_chunk_id(v, a);
    h.cipher_chunk_id(v, a);
    h.plain_start_offset(v, a);
    h.cipher_start_offset(v, a);
    h.plain_chunk_range(v, a, b);
    h.cipher_chunk_range(v, a, b);
    h.plain_partition(v, v / 2, a);
    h.cipher_partition(v, v / 2, a);
    h.plain_partition(v | 1, 0, a);
    h.cipher_partition(v | 1, v % 7, a);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const u64 H = input.u64();
  const u64 C = input.u64();
  const u64 L = input.u64();
  const u64 other_length = input.u64();
  std::vector<u64> probes;
  while (input.left() > 0 && probes.size() < 8) probes.push_back(input.u64());
  using Reason = HeaderError::Reason;
  const bool chunk_ok = C > ChunkGeometry::kTagSize && H < C - ChunkGeometry::kTagSize;

  // From a plain size.
  const std::optional<ChunkGeometry> written =
      attempt([&] { return ChunkGeometry::for_plain_size(H, C, L); }, Reason::kChunkSize, Reason::kPlainSize);
  FUZZ_CHECK_EQ(written.has_value(),
                chunk_ok && L >= 1 && file_length(H, C, L) <= ChunkGeometry::kMaxFileSize);
  if (written) {
    FUZZ_CHECK_EQ(written->plain_total_size(), L);
    FUZZ_CHECK(written->cipher_total_size() == file_length(H, C, L));
    fuzz::check_chunk_geometry(*written, probes);
    const std::optional<ChunkGeometry> found = attempt(
        [&] { return ChunkGeometry::for_file_size(H, C, written->cipher_total_size()); },
        Reason::kChunkSize, Reason::kCipherSize);
    FUZZ_CHECK(found && same(*found, *written));
  }

  // From a file size.
  const std::optional<ChunkGeometry> stored = attempt(
      [&] { return ChunkGeometry::for_file_size(H, C, other_length); }, Reason::kChunkSize, Reason::kCipherSize);
  const u64 last_chunk = chunk_ok ? other_length % C : 0;
  FUZZ_CHECK_EQ(stored.has_value(), chunk_ok && other_length > H + ChunkGeometry::kTagSize &&
                                        other_length <= ChunkGeometry::kMaxFileSize &&
                                        (last_chunk == 0 || last_chunk > ChunkGeometry::kTagSize));
  if (stored) {
    fuzz::check_chunk_geometry(*stored, probes);
    const std::optional<ChunkGeometry> again = attempt(
        [&] { return ChunkGeometry::for_plain_size(H, C, stored->plain_total_size()); },
        Reason::kChunkSize, Reason::kPlainSize);
    FUZZ_CHECK(again && same(*again, *stored));
  }

  // Members set by hand.
  CtrMacHeader by_hand;
  by_hand.header_size = H;
  by_hand.cipher_chunk_size = C;
  by_hand.plain_chunk_size = C - ChunkGeometry::kTagSize;
  by_hand.cipher_total_size = other_length;
  by_hand.plain_total_size = L;
  by_hand.chunk_count = probes.empty() ? L : probes.front();
  ask_everything(by_hand, probes);

  if (!written) return 0;
  // The writing constructor, and a reader of what it wrote.
  std::unique_ptr<CtrMacHeader> header;
  try {
    header = std::make_unique<CtrMacHeader>("CTR-GMAC-256", H, C, L, fuzz::stand_in_kms(), "");
  } catch (const HeaderError& e) {
    FUZZ_CHECK(e.reason() == Reason::kHeaderSize);  // a region too small for the text
    return 0;
  }
  // (The header's own functions are checked on parsed headers, in
  // ctr_mac_header_fuzz.)
  FUZZ_CHECK(same(header->geometry(), *written));

  if (H > kLargestRegionRead) return 0;
  std::vector<char> region(H, '\0');
  header->to_bytes(region.data());
  fuzz::set_kms_answer(fuzz::KmsAnswer::kKey32);
  const std::unique_ptr<CtrMacHeader> reader = read(region, header->cipher_total_size);
  FUZZ_CHECK(reader != nullptr);
  FUZZ_CHECK(same(reader->geometry(), *written));
  const std::unique_ptr<CtrMacHeader> other = read(region, other_length);
  FUZZ_CHECK_EQ(other != nullptr, stored.has_value());
  if (other) FUZZ_CHECK(same(other->geometry(), *stored));
  return 0;
}
