// The invariants of the chunked layout, checked on a ChunkGeometry and on a
// CtrMacHeader's geometry functions (whose int-and-reference answers must
// say the same, leaving outputs alone on -1 and setting both ends of a range
// to the total):
//   - the first chunk starts at plain 0 and cipher H, the last ends at L and T;
//   - chunks are contiguous and non-empty in both coordinates, a chunk's cipher
//     range is its plain range plus a 16-byte tag, so every plain byte is in
//     exactly one chunk and T = H + L + 16 N, with T below 2^63;
//   - plain -> cipher -> plain and cipher -> plain -> cipher are identities,
//     and both offsets of a byte sit at the same place in the same chunk;
//   - the header region, the tags and everything past T map to no plain byte;
//   - the valid start offsets are exactly the chunk starts;
//   - partitions begin at the start, never go back, begin at valid start
//     offsets (or at the end, when empty), agree between plain and cipher,
//     and differ by at most one chunk in size; a ChunkGeometry's parts and
//     chunk runs agree with them, and for_each_chunk walks a part exactly;
//   - queries outside the file answer none.
// Only a few chunks and offsets are examined per call, chosen by |probes|, so
// a file of 2^40 chunks costs no more than one of three.
#ifndef QUORVANTIX_TESTS_FUZZ_GEOMETRY_CHECKS_H_
#define QUORVANTIX_TESTS_FUZZ_GEOMETRY_CHECKS_H_

#include <cstdint>
#include <vector>

#include "quorvantix/chunk_geometry.h"

class CtrMacHeader;

namespace fuzz {

void check_chunk_geometry(const quorvantix::ChunkGeometry& geometry,
                          const std::vector<std::uint64_t>& probes);
void check_chunk_geometry(CtrMacHeader& header, const std::vector<std::uint64_t>& probes);

}  // namespace fuzz

#endif  // QUORVANTIX_TESTS_FUZZ_GEOMETRY_CHECKS_H_
