#include "tools/qvx/signals.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>

namespace qvx {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The handler may only read what it finds complete: a slot's path is
// written while it is kClaimed and read only once it is kActive.
enum SlotState : int { kFree, kClaimed, kActive };
struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
Slot slots[16];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

extern "C" void remove_and_exit(int signal_number) {
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) == kActive) ::unlink(slot.path);
  }
  ::_exit(128 + signal_number);
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = remove_and_exit;
    sigfillset(&action.sa_mask);  // one handler run at a time
    for (const int s : kSignals) ::sigaction(s, &action, nullptr);
  });
}

// Blocked holds the four signals off for its lifetime on this thread.
class Blocked {
 public:
  Blocked() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kSignals) sigaddset(&set, s);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~Blocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

}  // namespace

int RemoveOnSignal::create(std::string& pattern) {
  release();
  if (pattern.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  install_handlers();
  for (int i = 0; i < static_cast<int>(std::size(slots)); ++i) {
    int expected = kFree;
    if (slots[i].state.compare_exchange_strong(expected, kClaimed)) {
      slot_ = i;
      break;
    }
  }
  if (slot_ < 0) {
    errno = EMFILE;
    return -1;
  }
  // No signal between the file's creation and its registration.
  const Blocked blocked;
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    slots[slot_].state.store(kFree);
    slot_ = -1;
    errno = error;
    return -1;
  }
  std::memcpy(slots[slot_].path, pattern.c_str(), pattern.size() + 1);
  slots[slot_].state.store(kActive, std::memory_order_release);
  return fd;
}

void RemoveOnSignal::release() {
  if (slot_ < 0) return;
  slots[slot_].state.store(kFree, std::memory_order_release);
  slot_ = -1;
}

}  // namespace qvx
