// Kernel launch and thread numbering of the host backend.
//
// A launch runs the kernel function once per thread of the grid, on the host.
// Thread blocks are spread over a few host threads; within a block the
// threads run one after another, which is sound because no kernel of the
// engine synchronises its threads. Work is complete when the launch returns,
// so the release of a buffer never races a kernel.
#ifndef QUORVANTIX_AES_GPU_HOST_HOST_LAUNCH_H_
#define QUORVANTIX_AES_GPU_HOST_HOST_LAUNCH_H_

#include <cstdint>
#include <tuple>

#include "aes_gpu/gpu_runtime.h"
#include "quorvantix/aes_gpu.h"

namespace quorvantix::gpu {
namespace host {

// Where the calling host thread stands in the grid while it runs a kernel.
struct ThreadCoordinates {
  std::uint32_t block = 0;
  std::uint32_t thread = 0;
  std::uint32_t block_dim = 1;
  std::uint32_t grid_dim = 1;
};
extern thread_local ThreadCoordinates current_thread;

// A kernel invocation with its arguments bound: run(), once per grid thread.
class KernelThread {
 public:
  virtual void run() const = 0;

 protected:
  ~KernelThread() = default;
};

// run_grid runs |body| for every thread of |grid| blocks of |block_dim|
// threads. Returns false if the launch could not be carried out (no host
// thread could be started).
bool run_grid(std::uint32_t grid, std::uint32_t block_dim, const KernelThread& body);

// The number of host threads a launch spreads its blocks over; by default
// the machine's hardware threads.
unsigned host_threads();
void set_host_threads(unsigned threads);

// Failure injection, for tests of the engine's error paths: the next call of
// |op| on any thread fails with the runtime error text "injected failure".
enum class Operation { kAlloc, kUpload, kLaunch };
void inject_failure(Operation op);
// take_injected_failure is true once for each injected failure of |op|.
bool take_injected_failure(Operation op);

// record_launch_failure makes the calling thread's next last_launch_status()
// report a failed launch.
void record_launch_failure();

}  // namespace host

inline std::uint32_t thread_index() {
  const auto& t = host::current_thread;
  return t.block * t.block_dim + t.thread;
}
inline std::uint32_t grid_stride() {
  const auto& t = host::current_thread;
  return t.block_dim * t.grid_dim;
}

template <class Kernel, class... Args>
void launch_kernel(Kernel kernel, std::uint32_t grid, cudaStream_t /*stream*/,
                   Args... args) {
  struct Bound final : host::KernelThread {
    Kernel kernel;
    std::tuple<Args...> args;
    Bound(Kernel k, Args... a) : kernel(k), args(a...) {}
    void run() const override { std::apply(kernel, args); }
  };
  if (host::take_injected_failure(host::Operation::kLaunch) ||
      !host::run_grid(grid, kThreadsPerBlock, Bound(kernel, args...))) {
    host::record_launch_failure();
  }
}

}  // namespace quorvantix::gpu

#endif  // QUORVANTIX_AES_GPU_HOST_HOST_LAUNCH_H_
