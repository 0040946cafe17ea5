// Helpers of the reliability tests: a scratch state directory per test, a recorder of cycle
// end times fed by the runtime's cycle probe, period statistics, the program's retained
// indices and an independent check of the retain files.
// Threads: the recorder's probe runs on the cycle thread; everything else on test threads.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime_testing.h"
#include "tests/integration/retain_host.h"

namespace reliability {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using retain_host::kRetained;

inline int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// End time of every cycle, taken on the cycle thread by the runtime's probe. A fixed array:
// the probe allocates nothing. An optional stall makes the scan of one chosen cycle slow.
class CycleRecorder {
 public:
  static constexpr uint32_t kCapacity = 1u << 17;

  CycleRecorder() { runtime::testing::setCycleProbe(&CycleRecorder::probe, this); }
  ~CycleRecorder() { runtime::testing::setCycleProbe(nullptr, nullptr); }
  CycleRecorder(const CycleRecorder&) = delete;
  CycleRecorder& operator=(const CycleRecorder&) = delete;

  uint32_t count() const { return count_.load(std::memory_order_acquire); }
  // Cycle end times (ns, steady clock) of the records [from, to).
  std::vector<int64_t> ends(uint32_t from, uint32_t to) const {
    std::vector<int64_t> out;
    for (uint32_t i = from; i < to && i < kCapacity; ++i)
      out.push_back(end_[i].load(std::memory_order_relaxed));
    return out;
  }
  uint32_t tickOf(uint32_t record) const { return tick_[record].load(std::memory_order_relaxed); }
  // Start time (ns) of the record's cycle as the probe saw it on entry.
  int64_t entryOf(uint32_t record) const { return entry_[record].load(std::memory_order_relaxed); }

  // The next cycle's probe sleeps `ns` before it returns: that cycle overruns.
  void stallNextCycle(int64_t ns) { stall_.store(ns, std::memory_order_release); }
  // The next cycle's probe sleeps until the steady-clock instant `ns` (as nowNs() counts).
  void stallNextCycleUntil(int64_t ns) { stallUntil_.store(ns, std::memory_order_release); }
  // Record number of the stalled cycle, once it has run; -1 before.
  int64_t stalledRecord() const { return stalled_.load(std::memory_order_acquire); }

  // Waits until at least n records exist; false when the limit passed first.
  bool waitFor(uint32_t n, std::chrono::milliseconds limit) const {
    auto end = Clock::now() + limit;
    while (count() < n) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  static void probe(uint32_t tick, void* context) {
    auto* self = static_cast<CycleRecorder*>(context);
    const int64_t entry = nowNs();
    const uint32_t i = self->count_.load(std::memory_order_relaxed);
    if (int64_t stall = self->stall_.exchange(0, std::memory_order_acquire); stall > 0) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(stall));
      self->stalled_.store(i, std::memory_order_release);
    }
    if (int64_t until = self->stallUntil_.exchange(0, std::memory_order_acquire); until > 0) {
      std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(until)));
      self->stalled_.store(i, std::memory_order_release);
    }
    if (i < kCapacity) {
      self->entry_[i].store(entry, std::memory_order_relaxed);
      self->end_[i].store(nowNs(), std::memory_order_relaxed);
      self->tick_[i].store(tick, std::memory_order_relaxed);
    }
    self->count_.store(i + 1, std::memory_order_release);
  }

  std::atomic<uint32_t> count_{0};
  std::atomic<int64_t> stall_{0};
  std::atomic<int64_t> stallUntil_{0};
  std::atomic<int64_t> stalled_{-1};
  std::array<std::atomic<int64_t>, kCapacity> end_{};
  std::array<std::atomic<int64_t>, kCapacity> entry_{};
  std::array<std::atomic<uint32_t>, kCapacity> tick_{};
};

// How regular the cycles of a window were.
struct PeriodStats {
  uint32_t cycles = 0;   // cycle ends inside the window
  double maxGapMs = 0;   // longest time between two ends (window edges included)
  double medianMs = 0;   // median period between consecutive ends
};

inline PeriodStats statsOf(const std::vector<int64_t>& ends, int64_t windowStart,
                           int64_t windowEnd) {
  PeriodStats s;
  std::vector<double> periods;
  int64_t previous = windowStart;
  for (int64_t e : ends) {
    if (e < windowStart || e > windowEnd) continue;
    ++s.cycles;
    if (previous != windowStart) periods.push_back((e - previous) / 1e6);
    s.maxGapMs = std::max(s.maxGapMs, (e - previous) / 1e6);
    previous = e;
  }
  s.maxGapMs = std::max(s.maxGapMs, (windowEnd - previous) / 1e6);
  if (!periods.empty()) {
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    s.medianMs = periods[periods.size() / 2];
  }
  return s;
}

inline std::ostream& operator<<(std::ostream& os, const PeriodStats& s) {
  return os << s.cycles << " cycles, median period " << s.medianMs << " ms, longest gap "
            << s.maxGapMs << " ms";
}

// The program hash of kPlcId, as the retain files carry it.
inline char kPlcId[] = "0A1B2C3D";
inline const std::vector<uint8_t> kHash = {0x0A, 0x1B, 0x2C, 0x3D};

inline std::optional<std::array<uint8_t, 28>> completeFile(const std::string& name) {
  return retain_host::completeValues(name, kHash);
}

// A fresh working directory for the test (the retain files live in the current directory),
// removed with everything in it at the end.
class StateDir {
 public:
  StateDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("orvante-reliability-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~StateDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_, previous_;
};

// Seconds from the environment variable `name`, or `fallback`.
inline double secondsFromEnv(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  double d = std::strtod(v, &end);
  return (end && *end == '\0' && d > 0) ? d : fallback;
}

}  // namespace reliability
