// The GPU runtime as the engine uses it: device allocation, copies and
// release here, kernel launch (launch_kernel) in the backend's launch header.
// The cuda backend implements it with the CUDA runtime; the host backend on
// host memory and host threads, so that the same kernels run and are tested
// on machines without a GPU. Nothing else in the library talks to either.
#ifndef QUORVANTIX_AES_GPU_GPU_RUNTIME_H_
#define QUORVANTIX_AES_GPU_GPU_RUNTIME_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "quorvantix/aes_gpu.h"  // cudaStream_t
#include "utils/src/status.h"

namespace quorvantix::gpu {

// device_failure is the Status of a failed runtime call: kDevice with the
// runtime's error text.
inline Status device_failure(std::string text) {
  return Status::failure(Status::Code::kDevice, std::move(text));
}

// Launch geometry of every kernel: 512 threads per thread block, one block of
// data per thread.
constexpr unsigned kThreadsPerBlock = 512;

// device_alloc allocates |bytes| of device memory into |*ptr|.
Status device_alloc(void** ptr, std::size_t bytes);
// upload copies |bytes| from host memory to device memory.
Status upload(void* device_dst, const void* host_src, std::size_t bytes);
// download copies |bytes| from device-accessible memory to host memory, after
// the work queued before it.
Status download(void* host_dst, const void* device_src, std::size_t bytes);
// release frees device memory once all device work in flight has finished.
Status release(void* ptr);
// last_launch_status reports (and clears) a failure to configure or start the
// most recent launch on this thread.
Status last_launch_status();
// device_count is the number of usable devices; 0 with |why| set if none.
int device_count(std::string* why);

// The largest number of blocks one launch may carry: the kernels index blocks
// with 32-bit thread numbers. Tests lower it to exercise the split into
// several launches without 64 GiB buffers.
std::uint64_t max_blocks_per_launch();
void set_max_blocks_per_launch(std::uint64_t blocks);

}  // namespace quorvantix::gpu

#endif  // QUORVANTIX_AES_GPU_GPU_RUNTIME_H_
