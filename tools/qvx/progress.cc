/*
 * Paints a progress line on stderr from a thread of its own and formats sizes, rates and times for
 * people. The constructor starts the painter, which redraws until the destructor stops it, joins
 * it and clears the line. The mutex guards the stopping and syncing flags and keeps two draws from
 * mixing. progress_line works only from the state and width it is given, so its layout does not
 * depend on a terminal.
 */
#include "tools/qvx/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace qvx {

namespace {

// scaled gives |bytes| in the largest binary unit that keeps it at 1 or more.
std::pair<double, const char*> scaled(double bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // The limit of 4 stops at TiB, the last unit in the table. 1536 becomes 1.5 with unit 1, KiB.
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  return {bytes, units[unit]};
}

// The pattern must take a double and then a string, in that order; text beyond 47 characters is
// cut off.
std::string format(const char* pattern, double value, const char* unit) {
  char text[48];
  std::snprintf(text, sizeof text, pattern, value, unit);
  return text;
}

}  // namespace

std::string human_bytes(double bytes) {
  const auto [value, unit] = scaled(bytes);
  // Below 1024 the value is still in whole bytes, so a decimal would say nothing.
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
  // The thread captures this, so the object must stay at its address until the destructor has
  // joined it.
  painter_ = std::thread([this] {
    // wait_for gives up the mutex while it sleeps and holds it again during draw. It wakes every
    // 200 ms to repaint, or at once when stopping_ is set.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; })) draw(false);
  });
}

Progress::~Progress() {
  if (!enabled_) return;
  {
    // Setting the flag under the mutex keeps the painter from missing the notification between
    // testing the flag and going to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  // Joined before the last draw, so that no repaint can follow the clearing of the line.
  painter_.join();
  draw(true);
}

double Progress::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::syncing() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  syncing_ = true;
  // Draws at once instead of waiting for the painter's next turn; the mutex is already held, as
  // draw expects while the painter runs.
  draw(false);
}

std::string progress_line(const ProgressState& st, std::size_t columns) {
  // A total of 0 would divide by zero, and done may pass total, hence the cap at 1.
  const double fraction = st.total == 0 ? 1.0 : std::min(1.0, st.done / st.total);
  const double rate = st.seconds > 0 ? st.done / st.seconds : 0;
  std::string eta = "ETA --";
  if (st.syncing) {
    eta = "syncing";
  } else if (rate > 0 && fraction < 1.0) {
    // With 250 of 1000 bytes done in 10 seconds the rate is 25, 750 bytes are left, and 30 seconds
    // show as "ETA 0:30".
    const long left = static_cast<long>((st.total - st.done) / rate);
    eta = "ETA " + std::to_string(left / 60) + ":" + (left % 60 < 10 ? "0" : "") + std::to_string(left % 60);
  }
  if (st.total == 0) {
    // A stream, whose length is unknown until it ends.
    const std::string line = st.label + " " + human_bytes(st.done) + "  " + human_rate(rate) +
                             (st.syncing ? "  syncing" : "");
    return line.substr(0, columns > 1 ? columns - 1 : 0);
  }
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3.0f%%", fraction * 100);
  const std::string amount = human_bytes(st.done) + " / " + human_bytes(st.total);
  // The fullest form that fits, the line one column short of the terminal's
  // width so that it never wraps: first the bar narrows (30 columns down to
  // 5), then the bar, the rate and the amount go, in that order.
  const std::size_t room = columns > 1 ? columns - 1 : 0;
  const std::string figures = std::string(percent) + " " + amount + "  " + human_rate(rate) + "  " + eta;
  // The 4 counts the two spaces and two brackets around the bar.
  const std::size_t fixed = st.label.size() + 4 + figures.size();  // "label [] figures"
  if (fixed + 5 <= room) {
    // On 80 columns room is 79; with fixed at 55 the bar gets 24 columns, and at half done 12 of
    // them are "#".
    const std::size_t width = std::min<std::size_t>(30, room - fixed);
    std::string bar(static_cast<std::size_t>(fraction * static_cast<double>(width)), '#');
    bar.resize(width, '.');
    return st.label + " [" + bar + "] " + figures;
  }
  for (const std::string& line : {st.label + " " + figures, st.label + " " + percent + " " + amount + " " + eta,
                                  st.label + " " + percent + " " + eta}) {
    if (line.size() <= room) return line;
  }
  // Not even the short forms fit, so the label and percentage are cut to the room there is.
  return (st.label + " " + percent).substr(0, room);
}

void Progress::draw(bool final) const {
  if (final) {
    std::fprintf(stderr, "\r\033[K");
    return;
  }
  struct winsize size {};
  // When stderr has no window size, as with a pipe, or reports 0 columns, a width of 80 is
  // assumed.
  const std::size_t columns = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
  const ProgressState state{label_, static_cast<double>(done_.load()), static_cast<double>(total_), elapsed(),
                            syncing_};
  // The return goes back over the old line, and the erase sequence removes what a longer one left
  // behind.
  std::fprintf(stderr, "\r%s\033[K", progress_line(state, columns).c_str());
  std::fflush(stderr);
}

}  // namespace qvx
