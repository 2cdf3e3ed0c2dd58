// qvx's division of a job into parts, when the process cannot start a
// thread for every part.
#include "tools/qvx/parts.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// address_space_in_use is this process's mapped size in bytes.
unsigned long address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  return pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
}

// In a child whose address space leaves room for only a few thread stacks
// (as a thread or memory limit would), every part still runs, once, and the
// job ends normally instead of aborting.
TEST(RunParts, PartsWithoutAThreadRunOnTheCallingThread) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory needs an unlimited address space";
  constexpr unsigned long kParts = 64;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<unsigned> runs[kParts] = {};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    const rlimit limit{address_space_in_use() + (24ul << 20), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
    qvx::run_parts(kParts, [&](unsigned long part, const std::atomic<bool>&) {
      ++runs[part];
      const std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    for (const auto& r : runs) {
      if (r != 1) _exit(11);
    }
    // Some parts found no thread of their own: the limit was reached.
    _exit(threads.size() < kParts ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A failing part still stops the others and is rethrown once all have ended.
TEST(RunParts, TheFirstFailureIsRethrownAfterEveryPartEnded) {
  std::atomic<unsigned> ended{0};
  try {
    qvx::run_parts(8, [&](unsigned long part, const std::atomic<bool>& stop) {
      if (part == 3) {
        ++ended;
        throw std::runtime_error("part 3 failed");
      }
      while (!stop) std::this_thread::yield();
      ++ended;
    });
    FAIL() << "no failure was rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "part 3 failed");
  }
  EXPECT_EQ(ended, 8u);
}

}  // namespace
