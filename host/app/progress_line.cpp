// Progress line (see progress_line.h). The simulation's thread and the Console's writers.
#include "host/app/progress_line.h"

#include <cstdio>

namespace host {

ProgressLine::ProgressLine(std::function<std::string(uint64_t)> describe) : describe_(std::move(describe)) {}

// With 5 M of 20 M scans done in 2 s: 25 %, 2.5 M scans/s, 15 M / 2.5 M = 6 s left. A total of 0
// counts as complete, and a rate of 0 gives 0 s left. done must not exceed total, or the unsigned
// difference wraps.
std::string ProgressLine::text(const std::string& reached, uint64_t done, uint64_t total, double wallSeconds) {
  const double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  const double rate = wallSeconds > 0 ? static_cast<double>(done) / wallSeconds : 0;
  const double left = rate > 0 ? static_cast<double>(total - done) / rate : 0;
  char buf[200];
  std::snprintf(buf, sizeof buf, "simulated %s  %3d %%  %.1f M scans/s  %.0f s left", reached.c_str(),
                static_cast<int>(fraction * 100), rate / 1e6, left);
  return buf;
}

void ProgressLine::update(uint64_t done, uint64_t total) {
  const auto now = std::chrono::steady_clock::now();
  if (now - shown_ < std::chrono::milliseconds(250)) return;
  shown_ = now;
  // Built before the lock is taken, so describe_ never holds up a Console writer.
  const std::string line = text(describe_(done), done, total, std::chrono::duration<double>(now - start_).count());
  std::lock_guard lock(mutex_);
  line_ = line;
  std::fprintf(stderr, "\r\033[K%s", line_.c_str());
  std::fflush(stderr);
}

// With line_ empty, beginOutput and endOutput draw nothing.
void ProgressLine::clear() {
  std::lock_guard lock(mutex_);
  if (!line_.empty()) std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  line_.clear();
}

// Returns with the mutex held, so update() cannot draw into the output; endOutput must follow on
// the same thread. line_ is kept for the redraw.
void ProgressLine::beginOutput() {
  mutex_.lock();
  if (!line_.empty()) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
}

void ProgressLine::endOutput() {
  if (!line_.empty()) {
    std::fputs(line_.c_str(), stderr);
    std::fflush(stderr);
  }
  mutex_.unlock();
}

}  // namespace host
