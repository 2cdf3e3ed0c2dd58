// A progress bar on stderr (bytes, rate, ETA, then "syncing" while the
// output is made durable) that fits the terminal's width, drawn only when
// stderr is a terminal and not --quiet.
#ifndef QUORVANTIX_TOOLS_QVX_PROGRESS_H_
#define QUORVANTIX_TOOLS_QVX_PROGRESS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace qvx {

class Progress {
 public:
  Progress(std::string label, unsigned long total, bool enabled);
  // Stops drawing and clears the bar.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // add counts |bytes| more as done; any thread may call it.
  void add(unsigned long bytes) { done_ += bytes; }
  // seconds since the start.
  double elapsed() const;
  // syncing shows that the work is done and the output is being fsynced.
  void syncing();

 private:
  void draw(bool final) const;

  std::string label_;
  unsigned long total_;
  std::atomic<unsigned long> done_{0};
  std::chrono::steady_clock::time_point start_;
  bool enabled_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  bool syncing_ = false;
  std::thread painter_;
};

struct ProgressState {
  std::string label;
  double done, total, seconds;
  bool syncing;
};

// progress_line is the bar's text for a terminal |columns| wide, at most
// columns - 1 characters. A total of 0 is a stream of unknown length.
std::string progress_line(const ProgressState& state, std::size_t columns);

// Human output has one precision for each kind of figure:
// human_bytes writes 1536 as "1.5 KiB" (and 100 as "100 B"),
// human_rate 432013312 bytes a second as "412 MiB/s",
// human_seconds 0.0912 as "0.09 s".
std::string human_bytes(double bytes);
std::string human_rate(double bytes_per_second);
std::string human_seconds(double seconds);

}  // namespace qvx

#endif  // QUORVANTIX_TOOLS_QVX_PROGRESS_H_
