// Temporary files that must not outlive an interrupted run: on SIGINT,
// SIGTERM, SIGHUP or SIGPIPE the process removes every registered file and
// exits with 128 + the signal's number.
#ifndef QUORVANTIX_TOOLS_QVX_SIGNALS_H_
#define QUORVANTIX_TOOLS_QVX_SIGNALS_H_

#include <string>

namespace qvx {

class RemoveOnSignal {
 public:
  RemoveOnSignal() = default;
  ~RemoveOnSignal() { release(); }
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

  // create makes a new file from the mkstemp |pattern| (which it fills in),
  // registered for removal from the moment it exists. Returns its
  // descriptor, or -1 with errno set.
  int create(std::string& pattern);
  // release stops watching the file (it was renamed or removed).
  void release();

 private:
  int slot_ = -1;
};

}  // namespace qvx

#endif  // QUORVANTIX_TOOLS_QVX_SIGNALS_H_
