// CtrMacHeader's geometry functions: ChunkGeometry over the six size
// members as they stand, its answers given back in the header's int-and-
// reference form (0, or -1 with the output left alone).
#include "quorvantix/chunk_geometry.h"
#include "quorvantix/ctr_mac.h"

namespace {

// Serves the functions with a single output. The other overload is picked by its argument count. A
// caller has to test the return value before using the output, which otherwise still holds
// whatever it held before.
int give(const std::optional<std::uint64_t>& answer, unsigned long& out) {
  if (!answer) return -1;
  out = *answer;
  return 0;
}

// The range functions set both ends to the total when there is no chunk.
int give(const std::optional<quorvantix::ByteRange>& range, std::uint64_t total,
         unsigned long& begin, unsigned long& end) {
  // With a total of 1000 and no range, both ends become 1000, so the range is empty and a loop
  // from begin to end does nothing.
  begin = range ? range->begin : total;
  end = range ? range->end : total;
  return range ? 0 : -1;
}

}  // namespace

// Built anew on every call, so a change to a size member shows in the next query and no cached
// copy can go stale. The six sizes are matched by position only, so their order here must follow
// the constructor's.
quorvantix::ChunkGeometry CtrMacHeader::geometry() const {
  return quorvantix::ChunkGeometry(header_size, cipher_chunk_size, plain_chunk_size,
                                   cipher_total_size, plain_total_size, chunk_count);
}

int CtrMacHeader::cipher_to_plain_offset(unsigned long c, unsigned long& p) {
  return give(geometry().cipher_to_plain_offset(c), p);
}

int CtrMacHeader::plain_to_cipher_offset(unsigned long p, unsigned long& c) {
  return give(geometry().plain_to_cipher_offset(p), c);
}

// The answer is itself the bool, so this one bypasses give and has no -1 to report.
bool CtrMacHeader::valid_plain_start_offset(unsigned long p) {
  return geometry().valid_plain_start_offset(p);
}

bool CtrMacHeader::valid_cipher_start_offset(unsigned long c) {
  return geometry().valid_cipher_start_offset(c);
}

int CtrMacHeader::plain_chunk_id(unsigned long p, unsigned long& id) {
  return give(geometry().plain_chunk_id(p), id);
}

int CtrMacHeader::cipher_chunk_id(unsigned long c, unsigned long& id) {
  return give(geometry().cipher_chunk_id(c), id);
}

int CtrMacHeader::plain_start_offset(unsigned long k, unsigned long& p) {
  return give(geometry().plain_start_offset(k), p);
}

int CtrMacHeader::cipher_start_offset(unsigned long k, unsigned long& c) {
  return give(geometry().cipher_start_offset(k), c);
}

// The fallback total must be in the same coordinates as the range: the plain total here, the
// cipher total in cipher_chunk_range.
int CtrMacHeader::plain_chunk_range(unsigned long k, unsigned long& begin, unsigned long& end) {
  return give(geometry().plain_chunk_range(k), plain_total_size, begin, end);
}

int CtrMacHeader::cipher_chunk_range(unsigned long k, unsigned long& begin, unsigned long& end) {
  return give(geometry().cipher_chunk_range(k), cipher_total_size, begin, end);
}

// Neither argument is checked here; whatever the geometry declines to answer arrives as an empty
// optional and leaves as -1.
int CtrMacHeader::plain_partition(unsigned long n, unsigned long i, unsigned long& p) {
  return give(geometry().plain_partition(n, i), p);
}

int CtrMacHeader::cipher_partition(unsigned long n, unsigned long i, unsigned long& c) {
  return give(geometry().cipher_partition(n, i), c);
}
