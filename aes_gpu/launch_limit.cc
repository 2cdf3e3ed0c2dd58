#include <atomic>

#include "aes_gpu/gpu_runtime.h"

namespace quorvantix::gpu {
namespace {

// Thread numbers and the stride are 32-bit, and a grid of 2^32 - 512 blocks
// of data is the largest whose thread numbers all fit.
constexpr std::uint64_t kLargestLaunch = (1ull << 32) - kThreadsPerBlock;
std::atomic<std::uint64_t> launch_limit{kLargestLaunch};

}  // namespace

std::uint64_t max_blocks_per_launch() { return launch_limit.load(); }

void set_max_blocks_per_launch(std::uint64_t blocks) {
  launch_limit = blocks == 0 || blocks > kLargestLaunch ? kLargestLaunch : blocks;
}

}  // namespace quorvantix::gpu
