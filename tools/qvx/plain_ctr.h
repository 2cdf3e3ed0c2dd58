// The plain CTR format's work, one byte range at a time: the payload starts
// right after the header region and any range can be processed by itself.
#ifndef QUORVANTIX_TOOLS_QVX_PLAIN_CTR_H_
#define QUORVANTIX_TOOLS_QVX_PLAIN_CTR_H_

#include <atomic>
#include <string>

#include "quorvantix/ctr.h"
#include "tools/qvx/files.h"
#include "tools/qvx/progress.h"

namespace qvx {

// ctr_workers is how many ranges to cut |payload| bytes into: about one
// MiB each at least.
unsigned long ctr_workers(unsigned long payload, unsigned long workers);

// encrypt_range encrypts plain bytes [begin, end) of |in| into |out| after
// a region of |region| bytes; decrypt_range is the reverse. Both return
// early once |stop| is set. Throw qvx::Error.
// CtrStream is what a range needs of a plain CTR header: a runner that was
// given the key, not the header, holds only this.
struct CtrStream {
  std::string mode;
  const unsigned char* key = nullptr;  // the mode's key length
  const unsigned char* iv = nullptr;   // 16 bytes
};

void encrypt_range(const CtrStream& stream, unsigned long region, unsigned long begin, unsigned long end,
                   const Input& in, Output& out, Progress& progress, const std::atomic<bool>& stop);
void decrypt_range(const CtrStream& stream, unsigned long region, unsigned long begin, unsigned long end,
                   const Input& in, Output& out, Progress& progress, const std::atomic<bool>& stop);
void encrypt_range(const CtrHeader& header, unsigned long region, unsigned long begin, unsigned long end,
                   const Input& in, Output& out, Progress& progress, const std::atomic<bool>& stop);
void decrypt_range(const CtrHeader& header, unsigned long region, unsigned long begin, unsigned long end,
                   const Input& in, Output& out, Progress& progress, const std::atomic<bool>& stop);

}  // namespace qvx

#endif  // QUORVANTIX_TOOLS_QVX_PLAIN_CTR_H_
