// qvx's division of a job into parts, and a part's reading ahead, when the
// process cannot start a thread for every part or for the read.
#include "tools/qvx/parts.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "quorvantix/ctr_mac.h"
#include "tools/qvx/chunked.h"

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

// Bytes in memory as qvx's Input and Output.
class MemoryFile : public qvx::Input, public qvx::Output {
 public:
  explicit MemoryFile(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
  const std::string& name() const override { return name_; }
  unsigned long size() const override { return bytes_.size(); }
  unsigned long read_at(void* buf, unsigned long n, unsigned long offset) const override {
    n = offset < bytes_.size() ? std::min<unsigned long>(n, bytes_.size() - offset) : 0;
    std::memcpy(buf, bytes_.data() + offset, n);
    return n;
  }
  void write_at(const void* buf, unsigned long n, unsigned long offset) override {
    if (bytes_.size() < offset + n) bytes_.resize(offset + n);
    std::memcpy(bytes_.data() + offset, buf, n);
  }
  void sync() override {}
  void commit() override {}
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  const std::string name_ = "memory";
  std::vector<unsigned char> bytes_;
};

// A part reads its next chunk on a thread of its own. Without room for one,
// it reads each chunk in turn and gives the same file.
TEST(RunParts, APartWithoutARoomForItsReadAheadReadsInTurn) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory needs an unlimited address space";
  CtrMacHeader header;  // the geometry and key of a KMS-made header, set directly
  header.header_size = 512;
  header.cipher_chunk_size = 4096;
  header.plain_chunk_size = 4080;
  header.plain_total_size = 20 * 4080 - 512;
  header.chunk_count = 20;
  header.cipher_total_size = 20 * 4096;
  for (int i = 0; i < 32; ++i) header.key[i] = static_cast<unsigned char>(i);
  const quorvantix::ChunkGeometry geometry = header.geometry();
  std::vector<unsigned char> plain(header.plain_total_size);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 7);
  const auto encrypt = [&](qvx::ReadAhead read_ahead) {
    const MemoryFile in(plain);
    MemoryFile out({});
    qvx::Progress progress("encrypt", 0, false);
    const std::atomic<bool> stop{false};
    qvx::encrypt_part(header, geometry, geometry.whole_file(), in, out, progress, stop, read_ahead);
    return out.bytes();
  };
  // Made without a thread: glibc keeps the stacks of ended threads for
  // reuse, and the child must find none.
  const std::vector<unsigned char> expected = encrypt(qvx::ReadAhead::kNo);
  ASSERT_EQ(expected.size(), header.cipher_total_size);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No room for another thread's stack.
    const rlimit limit{address_space_in_use() + (4ul << 20), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
    try {
      _exit(encrypt(qvx::ReadAhead::kYes) == expected ? 0 : 11);
    } catch (...) {
      _exit(12);
    }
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
