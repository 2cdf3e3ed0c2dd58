#include "tools/qvx/progress.h"

#include <cstdio>
#include <utility>

namespace qvx {

namespace {

// scaled gives |bytes| in the largest binary unit that keeps it at 1 or more.
std::pair<double, const char*> scaled(double bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  return {bytes, units[unit]};
}

std::string format(const char* pattern, double value, const char* unit) {
  char text[48];
  std::snprintf(text, sizeof text, pattern, value, unit);
  return text;
}

}  // namespace

std::string human_bytes(double bytes) {
  const auto [value, unit] = scaled(bytes);
  return format(bytes < 1024 ? "%.0f %s" : "%.1f %s", value, unit);
}

std::string human_rate(double bytes_per_second) {
  const auto [value, unit] = scaled(bytes_per_second);
  return format("%.0f %s/s", value, unit);
}

std::string human_seconds(double seconds) { return format("%.2f %s", seconds, "s"); }

Progress::Progress(std::string label, unsigned long total, bool enabled)
    : label_(std::move(label)), total_(total), start_(std::chrono::steady_clock::now()), enabled_(enabled) {
  if (!enabled_) return;
  painter_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; })) draw(false);
  });
}

Progress::~Progress() {
  if (!enabled_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  painter_.join();
  draw(true);
}

double Progress::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::draw(bool final) const {
  if (final) {
    std::fprintf(stderr, "\r\033[K");
    return;
  }
  const double done = static_cast<double>(done_.load());
  const double fraction = total_ == 0 ? 1.0 : done / static_cast<double>(total_);
  const double seconds = elapsed();
  const double rate = seconds > 0 ? done / seconds : 0;
  constexpr int kWidth = 30;
  const int filled = static_cast<int>(fraction * kWidth);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.resize(kWidth, '.');
  char eta[32] = "--";
  if (rate > 0 && fraction < 1.0) {
    const long left = static_cast<long>((static_cast<double>(total_) - done) / rate);
    std::snprintf(eta, sizeof eta, "%ld:%02ld", left / 60, left % 60);
  }
  std::fprintf(stderr, "\r%s [%s] %3.0f%% %s / %s  %s  ETA %s\033[K", label_.c_str(), bar.c_str(),
               fraction * 100, human_bytes(done).c_str(), human_bytes(static_cast<double>(total_)).c_str(),
               human_rate(rate).c_str(), eta);
  std::fflush(stderr);
}

}  // namespace qvx
