// The offset arithmetic of the chunked format (see chunk_geometry.h for the
// layout). H header_size, C cipher_chunk_size, P plain_chunk_size,
// T cipher_total_size, L plain_total_size, N chunk_count. Every sum and
// product that members set by hand could push past 2^64 is checked.
#include "aes_cpu/src/chunk_geometry.h"

#include <algorithm>
#include <string>

namespace quorvantix {
namespace {

using Reason = HeaderError::Reason;
using Offset = std::optional<std::uint64_t>;
constexpr std::uint64_t kTag = ChunkGeometry::kTagSize;

Offset add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

Offset multiply(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// stored_offset is where plain offset p lies in the file: position q = p + H
// of the stream of P-byte pieces, piece q / P being chunk q / P.
Offset stored_offset(std::uint64_t H, std::uint64_t C, std::uint64_t P, std::uint64_t p) {
  const Offset q = add(p, H);
  if (!q) return std::nullopt;
  const Offset chunk_start = multiply(*q / P, C);
  if (!chunk_start) return std::nullopt;
  return add(*chunk_start, *q % P);
}

// plain_offset is the plain offset stored at cipher offset c >= H, or none
// for a tag.
Offset plain_offset(std::uint64_t H, std::uint64_t C, std::uint64_t P, std::uint64_t c) {
  const std::uint64_t r = c % C;
  if (r >= P) return std::nullopt;
  const Offset q = multiply(c / C, P);
  const Offset sum = q ? add(*q, r) : std::nullopt;
  if (!sum || *sum < H) return std::nullopt;
  return *sum - H;
}

// first_chunk_of_part is the first chunk of part i when N chunks are cut
// into n parts, the first N % n of them one chunk longer. i * (N / n) <= N.
std::uint64_t first_chunk_of_part(std::uint64_t N, std::uint64_t n, std::uint64_t i) {
  return i * (N / n) + std::min(i, N % n);
}

[[noreturn]] void fail(Reason reason) {
  throw HeaderError(reason, std::string("ChunkGeometry: ") + size_message(reason));
}

}  // namespace

bool region_fits_file(std::uint64_t H, std::uint64_t T) {
  return T <= ChunkGeometry::kMaxFileSize && H < T && T - H > kTag;
}

bool chunk_size_fits(std::uint64_t H, std::uint64_t C) { return H < C && C - H > kTag; }

std::optional<Reason> plain_size_fault(std::uint64_t H, std::uint64_t C, std::uint64_t L) {
  if (!chunk_size_fits(H, C)) return Reason::kChunkSize;
  if (L == 0) return Reason::kPlainSize;
  const Offset last = stored_offset(H, C, C - kTag, L - 1);
  if (!last || *last > ChunkGeometry::kMaxFileSize - 1 - kTag) return Reason::kPlainSize;
  return std::nullopt;
}

std::optional<Reason> file_size_fault(std::uint64_t H, std::uint64_t C, std::uint64_t T) {
  if (!region_fits_file(H, T)) return Reason::kCipherSize;
  if (!chunk_size_fits(H, C)) return Reason::kChunkSize;
  // The last chunk must hold at least one ciphertext byte before its tag.
  const std::uint64_t last_chunk = T % C;
  if (last_chunk != 0 && last_chunk <= kTag) return Reason::kCipherSize;
  return std::nullopt;
}

const char* size_message(Reason reason) {
  switch (reason) {
    case Reason::kChunkSize: return "cipher_chunk_size is invalid";
    case Reason::kPlainSize: return "plain_total_size is invalid";
    default: return "cipher_total_size is invalid";
  }
}

ChunkGeometry::ChunkGeometry(std::uint64_t header_size, std::uint64_t cipher_chunk_size,
                             std::uint64_t plain_chunk_size, std::uint64_t cipher_total_size,
                             std::uint64_t plain_total_size, std::uint64_t chunk_count)
    : header_size_(header_size),
      cipher_chunk_size_(cipher_chunk_size),
      plain_chunk_size_(plain_chunk_size),
      cipher_total_size_(cipher_total_size),
      plain_total_size_(plain_total_size),
      chunk_count_(chunk_count) {}

ChunkGeometry ChunkGeometry::for_plain_size(std::uint64_t H, std::uint64_t C, std::uint64_t L) {
  if (const auto fault = plain_size_fault(H, C, L)) fail(*fault);
  const std::uint64_t P = C - kTag;
  // T is the last ciphertext byte followed by the last tag.
  const std::uint64_t T = *stored_offset(H, C, P, L - 1) + 1 + kTag;
  return ChunkGeometry(H, C, P, T, L, ceil_div(T, C));
}

ChunkGeometry ChunkGeometry::for_file_size(std::uint64_t H, std::uint64_t C, std::uint64_t T) {
  if (const auto fault = file_size_fault(H, C, T)) fail(*fault);
  const std::uint64_t P = C - kTag;
  const std::uint64_t L = *plain_offset(H, C, P, T - 1 - kTag) + 1;
  return ChunkGeometry(H, C, P, T, L, ceil_div(T, C));
}

bool ChunkGeometry::describes_file() const {
  return plain_chunk_size_ > header_size_ && cipher_chunk_size_ > 0 && chunk_count_ > 0;
}

Offset ChunkGeometry::cipher_to_plain_offset(std::uint64_t c) const {
  // The header region, the last tag and beyond hold no plain byte.
  if (!describes_file() || c < header_size_ || cipher_total_size_ < kTag ||
      c >= cipher_total_size_ - kTag) {
    return std::nullopt;
  }
  return plain_offset(header_size_, cipher_chunk_size_, plain_chunk_size_, c);
}

Offset ChunkGeometry::plain_to_cipher_offset(std::uint64_t p) const {
  if (!describes_file() || p >= plain_total_size_) return std::nullopt;
  return stored_offset(header_size_, cipher_chunk_size_, plain_chunk_size_, p);
}

bool ChunkGeometry::valid_plain_start_offset(std::uint64_t p) const {
  if (!describes_file() || p >= plain_total_size_) return false;
  const Offset q = add(p, header_size_);
  return p == 0 || (q && *q % plain_chunk_size_ == 0);
}

bool ChunkGeometry::valid_cipher_start_offset(std::uint64_t c) const {
  if (!describes_file() || c < header_size_ || c >= cipher_total_size_) return false;
  return c == header_size_ || c % cipher_chunk_size_ == 0;
}

Offset ChunkGeometry::plain_chunk_id(std::uint64_t p) const {
  if (!describes_file() || p >= plain_total_size_) return std::nullopt;
  const Offset q = add(p, header_size_);
  if (!q) return std::nullopt;
  return *q / plain_chunk_size_;
}

Offset ChunkGeometry::cipher_chunk_id(std::uint64_t c) const {
  if (!describes_file() || c < header_size_ || c >= cipher_total_size_) return std::nullopt;
  return c / cipher_chunk_size_;
}

Offset ChunkGeometry::plain_start_offset(std::uint64_t k) const {
  if (!describes_file() || k >= chunk_count_) return std::nullopt;
  if (k == 0) return 0;
  const Offset q = multiply(k, plain_chunk_size_);  // >= P > H
  if (!q) return std::nullopt;
  return *q - header_size_;
}

Offset ChunkGeometry::cipher_start_offset(std::uint64_t k) const {
  if (!describes_file() || k >= chunk_count_) return std::nullopt;
  if (k == 0) return header_size_;
  return multiply(k, cipher_chunk_size_);
}

namespace {

// chunk_range is [start of k, start of k + 1 or the total) in one
// coordinate system.
template <class StartOf>
std::optional<ByteRange> chunk_range(const ChunkGeometry& g, std::uint64_t k, std::uint64_t total,
                                     StartOf start_of) {
  const Offset begin = (g.*start_of)(k);
  if (!begin) return std::nullopt;
  if (k + 1 == g.chunk_count()) return ByteRange{*begin, total};
  const Offset end = (g.*start_of)(k + 1);
  if (!end) return std::nullopt;
  return ByteRange{*begin, *end};
}

}  // namespace

std::optional<ByteRange> ChunkGeometry::plain_chunk_range(std::uint64_t k) const {
  return chunk_range(*this, k, plain_total_size_, &ChunkGeometry::plain_start_offset);
}

std::optional<ByteRange> ChunkGeometry::cipher_chunk_range(std::uint64_t k) const {
  return chunk_range(*this, k, cipher_total_size_, &ChunkGeometry::cipher_start_offset);
}

std::optional<Chunk> ChunkGeometry::chunk(std::uint64_t k) const {
  const auto plain = plain_chunk_range(k);
  const auto cipher = cipher_chunk_range(k);
  if (!plain || !cipher) return std::nullopt;
  return Chunk{k, *plain, *cipher};
}

Offset ChunkGeometry::plain_partition(std::uint64_t n, std::uint64_t i) const {
  if (!describes_file() || i >= n) return std::nullopt;
  if (i == 0) return 0;
  const std::uint64_t j = first_chunk_of_part(chunk_count_, n, i);
  if (j >= chunk_count_) return plain_total_size_;
  const Offset start = multiply(j, plain_chunk_size_);  // >= P > H
  if (!start) return plain_total_size_;
  return std::min(*start - header_size_, plain_total_size_);
}

Offset ChunkGeometry::cipher_partition(std::uint64_t n, std::uint64_t i) const {
  if (!describes_file() || i >= n) return std::nullopt;
  if (i == 0) return header_size_;
  const std::uint64_t j = first_chunk_of_part(chunk_count_, n, i);
  // A product past 2^64 is past the end too.
  const Offset start = j >= chunk_count_ ? std::nullopt : multiply(j, cipher_chunk_size_);
  return start ? std::min(*start, cipher_total_size_) : cipher_total_size_;
}

std::optional<Part> ChunkGeometry::chunk_run(std::uint64_t first, std::uint64_t end) const {
  if (!describes_file() || first > end || end > chunk_count_) return std::nullopt;
  // A run ends where the chunk after it begins, or at the totals.
  auto plain_at = [&](std::uint64_t k) { return k == chunk_count_ ? plain_total_size_ : plain_start_offset(k); };
  auto cipher_at = [&](std::uint64_t k) { return k == chunk_count_ ? cipher_total_size_ : cipher_start_offset(k); };
  const Offset plain_begin = plain_at(first), plain_end = plain_at(end);
  const Offset cipher_begin = cipher_at(first), cipher_end = cipher_at(end);
  if (!plain_begin || !plain_end || !cipher_begin || !cipher_end) return std::nullopt;
  return Part{first, end, {*plain_begin, *plain_end}, {*cipher_begin, *cipher_end}};
}

std::optional<Part> ChunkGeometry::part(std::uint64_t n, std::uint64_t i) const {
  if (i >= n) return std::nullopt;
  const std::uint64_t end = i + 1 == n ? chunk_count_ : first_chunk_of_part(chunk_count_, n, i + 1);
  return chunk_run(first_chunk_of_part(chunk_count_, n, i), end);
}

Part ChunkGeometry::whole_file() const {
  if (const auto all = chunk_run(0, chunk_count_)) return *all;
  return Part{0, 0, {plain_total_size_, plain_total_size_}, {cipher_total_size_, cipher_total_size_}};
}

}  // namespace quorvantix
