// Helpers shared by the benchmarks: per-iteration samples with percentiles, a scratch working
// directory for retain files, and the module state a cycle step needs without startPLC (gates,
// program, tracing). Single-threaded setup on the benchmark's own thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace orvante::bench {

using Clock = std::chrono::steady_clock;

inline int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Durations in nanoseconds, stored without allocation once reserved.
class Samples {
 public:
  explicit Samples(std::size_t capacity = 1 << 20) { values_.reserve(capacity); }
  void add(int64_t ns) {
    if (values_.size() < values_.capacity()) values_.push_back(ns);
  }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  // The q-quantile (0..1) by the nearest-rank rule; sorts on first use after an add.
  int64_t quantile(double q) {
    if (values_.empty()) return 0;
    if (!sorted_) {
      std::sort(values_.begin(), values_.end());
      sorted_ = true;
    }
    std::size_t rank = static_cast<std::size_t>(q * static_cast<double>(values_.size()));
    return values_[std::min(rank, values_.size() - 1)];
  }
  int64_t p50() { return quantile(0.50); }
  int64_t p99() { return quantile(0.99); }
  int64_t max() { return quantile(1.0); }
  void clear() {
    values_.clear();
    sorted_ = false;
  }

 private:
  std::vector<int64_t> values_;
  bool sorted_ = false;
};

// A fresh working directory for the retain files, removed with everything in it afterwards.
using ScratchDir = orvante::test::ScratchDir;

}  // namespace orvante::bench
