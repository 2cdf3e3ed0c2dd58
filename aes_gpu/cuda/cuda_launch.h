// Kernel launch and thread numbering of the cuda backend.
#ifndef QUORVANTIX_AES_GPU_CUDA_CUDA_LAUNCH_H_
#define QUORVANTIX_AES_GPU_CUDA_CUDA_LAUNCH_H_

#include <cuda_runtime.h>

#include <cstdint>

namespace quorvantix::gpu {

// thread_index is the global thread number; grid_stride the number of threads
// in the grid. Both are 32-bit, as in the launch rule.
__device__ __forceinline__ std::uint32_t thread_index() {
  return blockIdx.x * blockDim.x + threadIdx.x;
}
__device__ __forceinline__ std::uint32_t grid_stride() {
  return blockDim.x * gridDim.x;
}

// launch_kernel queues |kernel| on |stream| over |grid| thread blocks of
// kThreadsPerBlock threads, with no dynamic shared memory.
template <class Kernel, class... Args>
void launch_kernel(Kernel kernel, std::uint32_t grid, cudaStream_t stream,
                   Args... args) {
  kernel<<<dim3(grid), dim3(kThreadsPerBlock), 0, stream>>>(args...);
}

}  // namespace quorvantix::gpu

#endif  // QUORVANTIX_AES_GPU_CUDA_CUDA_LAUNCH_H_
