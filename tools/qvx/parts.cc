#include "tools/qvx/parts.h"

#include <exception>
#include <thread>
#include <vector>

namespace qvx {

void run_parts(unsigned long parts, const PartWork& work) {
  std::atomic<bool> stop{false};
  std::vector<std::exception_ptr> errors(parts);
  std::vector<std::thread> threads;
  for (unsigned long p = 0; p < parts; ++p) {
    threads.emplace_back([&, p] {
      try {
        work(p, stop);
      } catch (...) {
        errors[p] = std::current_exception();
        stop = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

unsigned long range_start(unsigned long size, unsigned long parts, unsigned long part) {
  return static_cast<unsigned long>(static_cast<unsigned __int128>(size) * part / parts);
}

}  // namespace qvx
