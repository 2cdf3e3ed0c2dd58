// Collects the glog records written while it exists.
#ifndef QUORVANTIX_TESTS_SUPPORT_LOG_CAPTURE_H_
#define QUORVANTIX_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

namespace quorvantix::testing {

struct LogRecord {
  google::LogSeverity severity;
  std::string file;  // base name of the source file
  std::string message;
};

class LogCapture : public google::LogSink {
 public:
  // glog keeps the raw pointer, so the destructor must withdraw it before the members go; the sink
  // sees what is logged in between, from any thread.
  LogCapture() { google::AddLogSink(this); }
  ~LogCapture() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity severity, const char* /*full_filename*/, const char* base_filename,
            int /*line*/, const struct ::tm* /*tm_time*/, const char* message,
            size_t message_len) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The text is copied by its length, since the message buffer is not promised to end in a null
    // there.
    records_.push_back({severity, base_filename, std::string(message, message_len)});
  }

  std::vector<LogRecord> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::string all_text() const {
    std::string text;
    // records() takes the lock and hands back a copy; holding mutex_ here too would deadlock, as
    // std::mutex is not recursive.
    for (const auto& r : records()) text += r.message + "\n";
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace quorvantix::testing

#endif  // QUORVANTIX_TESTS_SUPPORT_LOG_CAPTURE_H_
