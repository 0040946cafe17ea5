// The metrics' changes between the watcher and the MQTT thread (see metric_changes.h).
#include "host/sparkplug/metric_changes.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace host::sparkplug {

// Samples point into the map's metrics and latest_ gets one slot for each of them, so the map must
// be complete before this runs and must outlive this object and all taken samples. The eventfd is
// non-blocking so that neither side can stall in a wake-up.
MetricChanges::MetricChanges(const MetricMap& map, std::size_t bound)
    : map_(map), bound_(bound), wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), latest_(map.metrics().size()) {}

MetricChanges::~MetricChanges() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

void MetricChanges::onChange(const Change& change) {
  const Metric* metric = map_.byVariable(change.variable->index);
  if (!metric) return;
  const MetricSample sample{metric, change.value, change.utcMs};
  std::lock_guard lock(mutex_);
  // Aliases run from kFirstDeviceAlias in map order, so the difference is the metric's index:
  // alias 18 is slot 2.
  std::optional<MetricSample>& latest = latest_[metric->alias - kFirstDeviceAlias];
  const bool first = !latest;
  latest = sample;
  if (first) return;  // the start, which the births carry
  // At the bound one old change makes room for the new one, so the queue keeps its length and its
  // order.
  if (pending_.size() >= bound_) {
    pending_.pop_front();
    ++dropped_;
  }
  pending_.push_back(sample);
  news_ = true;
}

void MetricChanges::onCycle(uint32_t, int64_t, int64_t) {
  // However many changes a buffer queued, this adds 1 to the eventfd once. news_ needs no lock
  // because only the collecting thread touches it.
  if (news_) {
    news_ = false;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
  }
}

MetricChanges::Taken MetricChanges::take() {
  // The samples and the drop count leave together under one lock, so each change is handed out
  // once and each loss is counted in one take.
  std::lock_guard lock(mutex_);
  Taken t{{pending_.begin(), pending_.end()}, dropped_};
  pending_.clear();
  dropped_ = 0;
  return t;
}

MetricChanges::Taken MetricChanges::takeWithLatest(std::vector<std::optional<MetricSample>>* latest) {
  // One lock covers both copies. With two, a change arriving in between could be in the queue but
  // newer than the values copied for the birth.
  std::lock_guard lock(mutex_);
  *latest = latest_;
  Taken t{{pending_.begin(), pending_.end()}, dropped_};
  pending_.clear();
  dropped_ = 0;
  return t;
}

bool MetricChanges::complete() const {
  std::lock_guard lock(mutex_);
  for (const auto& v : latest_) {
    if (!v) return false;
  }
  return true;
}

void MetricChanges::clearWake() {
  uint64_t count = 0;
  // The read sets the counter back to zero, however many wake-ups it had gathered. Call it before
  // a take: afterwards it could swallow the wake-up of a change queued in between.
  [[maybe_unused]] const ssize_t n = read(wakeFd_, &count, sizeof count);
}

}  // namespace host::sparkplug
