// The newest value of every traced variable, for readers on other threads (the Modbus server,
// the web server): a change sink fed on the collecting thread, read by any thread.
//
// Threads: onChange/onCycle run on the collecting thread (the debug thread, or the simulation
// loop); snapshot(), value() and waitNewer() may be called from any thread. One mutex guards
// the table; the collecting thread holds it only to copy one value, never while it waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "host/trace/trace_watcher.h"

namespace host {

class LiveValues : public ChangeSink {
 public:
  struct Snapshot {
    std::map<uint32_t, Value> values;  // by variable index: what the newest buffer showed
    uint32_t tick = 0;                 // the cycle of the newest buffer
    int64_t plantMs = 0;               // its time on the plant clock
    uint64_t version = 0;              // grows with every buffer; 0 before the first
  };

  void onChange(const Change& change) override;
  void onCycle(uint32_t tick, int64_t utcMs, int64_t plantMs) override;
  // Every buffer, with news or without: readers wait for the next one and show its time.
  bool wantsCycles() const override { return true; }

  Snapshot snapshot() const;
  // The newest value of one variable; nullopt until a buffer has shown it (it must be traced).
  std::optional<Value> value(uint32_t index) const;
  uint64_t version() const;
  // Waits until a buffer newer than `version` arrived, or the deadline passed, or close() was
  // called; returns the version then seen.
  uint64_t waitNewer(uint64_t version, std::chrono::steady_clock::time_point deadline) const;
  // Wakes every waiter for good (the run ends).
  void close();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable newer_;
  Snapshot state_;
  bool closed_ = false;
};

}  // namespace host
