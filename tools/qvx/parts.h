// The division of one job into parts that run at once, one thread each. The
// commands say what a part does; this says where parts run.
#ifndef QUORVANTIX_TOOLS_QVX_PARTS_H_
#define QUORVANTIX_TOOLS_QVX_PARTS_H_

#include <atomic>
#include <functional>

namespace qvx {

// PartWork does part |part|; it should return early once |stop| is set,
// which happens when another part failed.
using PartWork = std::function<void(unsigned long part, const std::atomic<bool>& stop)>;

// run_parts runs |work| on parts 0 .. parts - 1, one thread each, and
// rethrows the first failure once every part has ended. A part whose thread
// cannot be started runs on the calling thread.
void run_parts(unsigned long parts, const PartWork& work);

// range_start is the start of byte range |part| of |parts| over [0, size).
unsigned long range_start(unsigned long size, unsigned long parts, unsigned long part);

}  // namespace qvx

#endif  // QUORVANTIX_TOOLS_QVX_PARTS_H_
