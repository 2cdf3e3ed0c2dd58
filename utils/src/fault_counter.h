// FaultCounter holds failures that a test hook injected, handed out one at a
// time to whichever thread asks first.
#ifndef QUORVANTIX_UTILS_SRC_FAULT_COUNTER_H_
#define QUORVANTIX_UTILS_SRC_FAULT_COUNTER_H_

#include <atomic>

namespace quorvantix {

class FaultCounter {
 public:
  void add() { ++pending_; }
  // take is true, once for each failure added.
  bool take() {
    int n = pending_.load();
    while (n > 0) {
      if (pending_.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }

 private:
  std::atomic<int> pending_{0};
};

}  // namespace quorvantix

#endif  // QUORVANTIX_UTILS_SRC_FAULT_COUNTER_H_
