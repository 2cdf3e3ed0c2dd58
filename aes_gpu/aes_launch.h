// The launches of the AES class with their outcome, for callers that report
// failures (the CTR entry points); the class's own launch operations discard
// it.
#ifndef QUORVANTIX_AES_GPU_AES_LAUNCH_H_
#define QUORVANTIX_AES_GPU_AES_LAUNCH_H_

#include <cstdint>

#include "aes_gpu/gpu_runtime.h"
#include "quorvantix/aes_gpu.h"

namespace quorvantix::gpu {

Status launch_ecb(const AES& aes, const void* in, void* out, std::uint64_t n,
                         cudaStream_t stream);

// launch_ctr carries any n: beyond max_blocks_per_launch() blocks the work is
// split into several launches, each from its own counter block, which is
// computed on the host and uploaded to a 16-byte device buffer.
Status launch_ctr(const AES& aes, const void* iv, void* in, void* out,
                         std::uint64_t n, cudaStream_t stream);

// release_schedule frees the device schedule of |aes| once the work queued on
// it has finished, and reports what the release reports, including a kernel
// that failed while running. The object is unkeyed afterwards.
Status release_schedule(AES& aes);

}  // namespace quorvantix::gpu

#endif  // QUORVANTIX_AES_GPU_AES_LAUNCH_H_
