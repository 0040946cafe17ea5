// The changes of the mapped metrics on their way from the trace watcher to the MQTT thread: the
// newest value of every metric (for the births) and the changes not yet published, oldest
// first. While the broker or the primary host is away the changes stay here, up to
// kStoredChangesBound; past it the oldest go first and the count of those lost is handed to
// the MQTT thread with the next take. A metric's first value is its start, not a change: it
// reaches only the newest values, which the births carry.
//
// Threads: onChange/onCycle on the collecting thread (the debug thread), which holds the mutex
// only to copy one value and writes the wake-up eventfd once per buffer with news; take(),
// takeWithLatest() and the eventfd's reading on the MQTT thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "host/sparkplug/metric_map.h"
#include "host/sparkplug/payload.h"
#include "host/trace/trace_watcher.h"

namespace host::sparkplug {

// Changes kept in memory while nothing can be published: 20000 of about 150 bytes each (3 MB),
// a day of a supply program's outputs and modes many times over.
constexpr std::size_t kStoredChangesBound = 20000;

class MetricChanges : public ChangeSink {
 public:
  MetricChanges(const MetricMap& map, std::size_t bound = kStoredChangesBound);
  ~MetricChanges() override;
  MetricChanges(const MetricChanges&) = delete;
  MetricChanges& operator=(const MetricChanges&) = delete;

  void onChange(const Change& change) override;
  void onCycle(uint32_t tick, int64_t utcMs, int64_t plantMs) override;
  bool wantsCycles() const override { return true; }

  struct Taken {
    std::vector<MetricSample> samples;  // oldest first
    uint64_t dropped = 0;               // changes lost to the bound since the last take
  };
  Taken take();
  // The same, and in the same instant the newest value of every metric (map order).
  Taken takeWithLatest(std::vector<std::optional<MetricSample>>* latest);
  // Whether a buffer has shown every metric.
  bool complete() const;
  // Readable (an eventfd) when a buffer brought changes; read it with clearWake().
  int wakeFd() const { return wakeFd_; }
  void clearWake();

 private:
  const MetricMap& map_;
  const std::size_t bound_;
  int wakeFd_ = -1;
  mutable std::mutex mutex_;  // guards everything below
  std::vector<std::optional<MetricSample>> latest_;
  std::deque<MetricSample> pending_;
  uint64_t dropped_ = 0;
  bool news_ = false;     // this buffer queued a change (collecting thread only)
};

}  // namespace host::sparkplug
