// The newest traced values for other threads: see live_values.h.
#include "host/trace/live_values.h"

namespace host {

// Stores the value without raising the version or waking a waiter; that is left to onCycle, so a
// snapshot taken before it can pair new values with the previous tick.
void LiveValues::onChange(const Change& change) {
  std::lock_guard lock(mutex_);
  state_.values[change.variable->index] = change.value;
}

void LiveValues::onCycle(uint32_t tick, int64_t /*utcMs*/, int64_t plantMs) {
  {
    std::lock_guard lock(mutex_);
    state_.tick = tick;
    state_.plantMs = plantMs;
    ++state_.version;
  }
  // Notified after the lock is released, so a woken reader does not at once block on the mutex.
  newer_.notify_all();
}

LiveValues::Snapshot LiveValues::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<Value> LiveValues::value(uint32_t index) const {
  std::lock_guard lock(mutex_);
  auto it = state_.values.find(index);
  if (it == state_.values.end()) return std::nullopt;
  return it->second;
}

uint64_t LiveValues::version() const {
  std::lock_guard lock(mutex_);
  return state_.version;
}

uint64_t LiveValues::waitNewer(uint64_t version, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  // The predicate is rechecked on each wakeup. After a timeout or close() the result may equal the
  // version passed in, so a caller must compare.
  newer_.wait_until(lock, deadline, [&] { return closed_ || state_.version > version; });
  return state_.version;
}

void LiveValues::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  newer_.notify_all();
}

}  // namespace host
