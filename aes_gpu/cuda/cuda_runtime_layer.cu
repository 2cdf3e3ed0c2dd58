// The cuda backend: the engine's runtime operations on the CUDA runtime.
#include <cuda_runtime.h>

#include "aes_gpu/gpu_runtime.h"

namespace quorvantix::gpu {
namespace {

Status status_of(cudaError_t error) {
  if (error == cudaSuccess) return Status::success();
  return device_failure(cudaGetErrorString(error));
}

}  // namespace

Status device_alloc(void** ptr, std::size_t bytes) {
  *ptr = nullptr;
  return status_of(cudaMalloc(ptr, bytes));
}

Status upload(void* device_dst, const void* host_src, std::size_t bytes) {
  return status_of(cudaMemcpy(device_dst, host_src, bytes, cudaMemcpyHostToDevice));
}

Status download(void* host_dst, const void* device_src, std::size_t bytes) {
  return status_of(cudaMemcpy(host_dst, device_src, bytes, cudaMemcpyDefault));
}

// cudaFree waits for outstanding device work, and it returns the sticky error
// of a kernel that failed while running: that is how execution failures of
// the entry points surface.
Status release(void* ptr) { return status_of(cudaFree(ptr)); }

Status last_launch_status() { return status_of(cudaGetLastError()); }

int device_count(std::string* why) {
  int count = 0;
  const cudaError_t error = cudaGetDeviceCount(&count);
  if (error != cudaSuccess) {
    if (why) *why = std::string("no CUDA device: ") + cudaGetErrorString(error);
    return 0;
  }
  if (count == 0 && why) *why = "no CUDA device";
  return count;
}

}  // namespace quorvantix::gpu
