// How a job's work is divided: first between the ranks, then between the
// threads of a rank. Pure arithmetic on chunk ids and byte offsets.
#ifndef QUORVANTIX_TOOLS_QVX_MPI_RANK_PARTS_H_
#define QUORVANTIX_TOOLS_QVX_MPI_RANK_PARTS_H_

#include <algorithm>

namespace qvx_mpi {

// IdSpan is the chunk ids [first, last).
struct IdSpan {
  unsigned long first = 0, last = 0;
  unsigned long size() const { return last - first; }
};

// split_span gives part |part| of |parts| consecutive spans of |whole|, the
// first (size mod parts) of them one id longer: the same rule as the
// header's partitions, so a rank's threads split its share as the ranks
// split the file.
inline IdSpan split_span(IdSpan whole, unsigned long parts, unsigned long part) {
  const unsigned long q = whole.size() / parts, r = whole.size() % parts;
  const auto start = [&](unsigned long i) { return whole.first + i * q + std::min(i, r); };
  return {start(part), start(part + 1)};
}

// byte_share is the start of share |part| of |parts| over [begin, end), for
// the plain CTR format, which can be cut at any byte.
inline unsigned long byte_share(unsigned long begin, unsigned long end, unsigned long parts, unsigned long part) {
  return begin + static_cast<unsigned long>(static_cast<unsigned __int128>(end - begin) * part / parts);
}

}  // namespace qvx_mpi

#endif  // QUORVANTIX_TOOLS_QVX_MPI_RANK_PARTS_H_
