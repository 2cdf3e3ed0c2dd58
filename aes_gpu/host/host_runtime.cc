// The host backend: device memory is host memory and a kernel launch runs the
// grid on host threads before it returns.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "utils/src/fault_counter.h"
#include "aes_gpu/gpu_runtime.h"
#include "aes_gpu/host/host_launch.h"

namespace quorvantix::gpu {
namespace host {

thread_local ThreadCoordinates current_thread;

namespace {

std::atomic<unsigned> configured_threads{0};  // 0: the hardware's count
FaultCounter injected[3];
thread_local bool launch_failed = false;

// Device allocations are aligned as the CUDA runtime aligns them.
constexpr std::size_t kDeviceAlignment = 256;

// run_blocks runs the threads of every block taken from |next| in turn.
void run_blocks(std::atomic<std::uint32_t>& next, std::uint32_t grid, std::uint32_t block_dim,
                const KernelThread& body) {
  for (std::uint32_t block; (block = next.fetch_add(1)) < grid;) {
    current_thread = {block, 0, block_dim, grid};
    for (std::uint32_t t = 0; t < block_dim; ++t) {
      current_thread.thread = t;
      body.run();
    }
  }
  current_thread = {};
}

}  // namespace

bool run_grid(std::uint32_t grid, std::uint32_t block_dim, const KernelThread& body) {
  std::atomic<std::uint32_t> next{0};
  const unsigned helpers = std::min<std::uint64_t>(host_threads(), grid) - (grid > 0 ? 1 : 0);
  std::vector<std::thread> threads;
  try {
    threads.reserve(helpers);
    for (unsigned h = 0; h < helpers; ++h) {
      threads.emplace_back([&] { run_blocks(next, grid, block_dim, body); });
    }
  } catch (const std::exception&) {
    // Could not start every helper: the ones running and this thread still
    // cover the whole grid.
  }
  run_blocks(next, grid, block_dim, body);
  for (auto& t : threads) t.join();
  return true;
}

unsigned host_threads() {
  const unsigned configured = configured_threads.load();
  if (configured != 0) return configured;
  return std::max(1u, std::thread::hardware_concurrency());
}

void set_host_threads(unsigned threads) { configured_threads = threads; }

void inject_failure(Operation op) { injected[static_cast<int>(op)].add(); }

bool take_injected_failure(Operation op) { return injected[static_cast<int>(op)].take(); }

void record_launch_failure() { launch_failed = true; }

}  // namespace host

namespace {
const char kInjected[] = "injected failure";
}

Status device_alloc(void** ptr, std::size_t bytes) {
  *ptr = nullptr;
  if (host::take_injected_failure(host::Operation::kAlloc)) return device_failure(kInjected);
  const std::size_t rounded = (bytes + host::kDeviceAlignment - 1) / host::kDeviceAlignment *
                              host::kDeviceAlignment;
  *ptr = std::aligned_alloc(host::kDeviceAlignment, rounded == 0 ? host::kDeviceAlignment : rounded);
  return *ptr ? Status::success() : device_failure("out of memory");
}

Status upload(void* device_dst, const void* host_src, std::size_t bytes) {
  if (host::take_injected_failure(host::Operation::kUpload)) return device_failure(kInjected);
  std::memcpy(device_dst, host_src, bytes);
  return Status::success();
}

Status download(void* host_dst, const void* device_src, std::size_t bytes) {
  std::memcpy(host_dst, device_src, bytes);
  return Status::success();
}

Status release(void* ptr) {
  std::free(ptr);  // launches are complete when they return: nothing to wait for
  return Status::success();
}

Status last_launch_status() {
  if (!host::launch_failed) return Status::success();
  host::launch_failed = false;
  return device_failure("the launch could not be carried out");
}

int device_count(std::string* why) {
  if (why) why->clear();
  return 1;  // the host itself
}

}  // namespace quorvantix::gpu
