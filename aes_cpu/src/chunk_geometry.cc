// The offset arithmetic of the chunked format (see ctr_mac.h for the layout).
// H header_size, C cipher_chunk_size, P plain_chunk_size, T cipher_total_size,
// L plain_total_size, N chunk_count.
#include <algorithm>

#include "quorvantix/ctr_mac.h"

int CtrMacHeader::cipher_to_plain_offset(unsigned long c, unsigned long& p) {
  const std::uint64_t H = header_size, C = cipher_chunk_size, P = plain_chunk_size;
  if (c < H || c >= cipher_total_size - 16) return -1;  // header region, last tag, beyond
  const std::uint64_t r = c % C;
  if (r >= P) return -1;  // a tag
  p = c / C * P + r - H;
  return 0;
}

int CtrMacHeader::plain_to_cipher_offset(unsigned long p, unsigned long& c) {
  if (p >= plain_total_size) return -1;
  const std::uint64_t q = p + header_size;
  c = q / plain_chunk_size * cipher_chunk_size + q % plain_chunk_size;
  return 0;
}

bool CtrMacHeader::valid_plain_start_offset(unsigned long p) {
  if (p >= plain_total_size) return false;
  return p == 0 || (p + header_size) % plain_chunk_size == 0;
}

bool CtrMacHeader::valid_cipher_start_offset(unsigned long c) {
  if (c < header_size || c >= cipher_total_size) return false;
  return c == header_size || c % cipher_chunk_size == 0;
}

int CtrMacHeader::plain_chunk_id(unsigned long p, unsigned long& id) {
  if (p >= plain_total_size) return -1;
  id = (p + header_size) / plain_chunk_size;
  return 0;
}

int CtrMacHeader::cipher_chunk_id(unsigned long c, unsigned long& id) {
  if (c < header_size || c >= cipher_total_size) return -1;
  id = c / cipher_chunk_size;
  return 0;
}

int CtrMacHeader::plain_start_offset(unsigned long k, unsigned long& p) {
  if (k >= chunk_count) return -1;
  p = k == 0 ? 0 : k * plain_chunk_size - header_size;
  return 0;
}

int CtrMacHeader::cipher_start_offset(unsigned long k, unsigned long& c) {
  if (k >= chunk_count) return -1;
  c = k == 0 ? header_size : k * cipher_chunk_size;
  return 0;
}

namespace {

// chunk_range is [start of k, start of k + 1 or total) in one coordinate
// system, or [total, total) and -1 past the last chunk.
template <class StartOf>
int chunk_range(CtrMacHeader& h, unsigned long k, std::uint64_t total, StartOf start_of,
                unsigned long& begin, unsigned long& end) {
  if (k >= h.chunk_count) {
    begin = end = total;
    return -1;
  }
  (h.*start_of)(k, begin);
  if (k + 1 == h.chunk_count) {
    end = total;
  } else {
    (h.*start_of)(k + 1, end);
  }
  return 0;
}

}  // namespace

int CtrMacHeader::plain_chunk_range(unsigned long k, unsigned long& begin, unsigned long& end) {
  return chunk_range(*this, k, plain_total_size, &CtrMacHeader::plain_start_offset, begin, end);
}

int CtrMacHeader::cipher_chunk_range(unsigned long k, unsigned long& begin, unsigned long& end) {
  return chunk_range(*this, k, cipher_total_size, &CtrMacHeader::cipher_start_offset, begin, end);
}

namespace {

// first_chunk_of_part is the first chunk of part i when N chunks are cut
// into n parts, the first N % n of them one chunk longer.
std::uint64_t first_chunk_of_part(std::uint64_t chunks, unsigned long n, unsigned long i) {
  const std::uint64_t q = chunks / n, r = chunks % n;
  return i * q + std::min<std::uint64_t>(i, r);
}

}  // namespace

int CtrMacHeader::plain_partition(unsigned long n, unsigned long i, unsigned long& p) {
  if (i >= n) return -1;
  if (i == 0) {
    p = 0;
    return 0;
  }
  const std::uint64_t j = first_chunk_of_part(chunk_count, n, i);
  p = j >= chunk_count ? plain_total_size
                       : std::min<std::uint64_t>(j * plain_chunk_size - header_size, plain_total_size);
  return 0;
}

int CtrMacHeader::cipher_partition(unsigned long n, unsigned long i, unsigned long& c) {
  if (i >= n) return -1;
  if (i == 0) {
    c = header_size;
    return 0;
  }
  const std::uint64_t j = first_chunk_of_part(chunk_count, n, i);
  c = std::min<std::uint64_t>(j * cipher_chunk_size, cipher_total_size);
  return 0;
}
