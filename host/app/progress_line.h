// The progress line of a long simulation on a terminal: one line on standard error, rewritten
// in place (simulated time, percent, scans per second, time left). As an OutputGuard of the
// Console it steps aside for every other line and comes back below it.
// Threads: the simulation's thread updates it; the Console calls the guard on the thread that
// writes, under the Console's lock, which update() takes as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "host/console/console.h"

namespace host {

class ProgressLine : public OutputGuard {
 public:
  // `describe(done)`: the simulated time reached after `done` scans.
  explicit ProgressLine(std::function<std::string(uint64_t done)> describe);
  // At most a few times a second: earlier calls only return.
  void update(uint64_t done, uint64_t total);
  // Takes the line away for good.
  void clear();
  void beginOutput() override;
  void endOutput() override;

  // The line's text: "simulated 2026-12-23 04:10:00  37 %  2.6 M scans/s  3 s left".
  static std::string text(const std::string& reached, uint64_t done, uint64_t total, double wallSeconds);

 private:
  std::function<std::string(uint64_t)> describe_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point shown_{};
  std::mutex mutex_;
  std::string line_;  // what is on the screen; empty when nothing is
};

}  // namespace host
