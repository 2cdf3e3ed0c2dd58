#include "tools/qvx/parts.h"

#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace qvx {

void run_parts(unsigned long parts, const PartWork& work) {
  std::atomic<bool> stop{false};
  std::vector<std::exception_ptr> errors(parts);
  const auto run = [&](unsigned long p) {
    try {
      work(p, stop);
    } catch (...) {
      errors[p] = std::current_exception();
      stop = true;
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(parts);
  unsigned long p = 0;
  for (; p < parts; ++p) {
    try {
      threads.emplace_back(run, p);
    } catch (const std::system_error&) {
      break;  // the process is at its thread or memory limit
    }
  }
  // Parts that found no thread of their own run here, one after another:
  // the job takes longer instead of failing.
  for (; p < parts; ++p) run(p);
  for (auto& t : threads) t.join();
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

unsigned long range_start(unsigned long size, unsigned long parts, unsigned long part) {
  return static_cast<unsigned long>(static_cast<unsigned __int128>(size) * part / parts);
}

}  // namespace qvx
