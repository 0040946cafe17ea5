// Pulses of the push-button inputs (see momentary_command.h). Any thread presses and lets go;
// the ender thread ends the pulses whose renewals stopped.
#include "host/trace/momentary_command.h"

#include <algorithm>

namespace host {
namespace {

Value boolValue(bool on) {
  Value v;
  v.bytes[0] = on ? 1 : 0;
  return v;
}

// Rounds up, so a pulse with 0.4 ms left reports 1 ms and not 0; an end already past gives 0.
std::chrono::milliseconds until(MomentaryCommands::Clock::time_point from, MomentaryCommands::Clock::time_point to) {
  return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(to - from));
}

}  // namespace

MomentaryCommands::MomentaryCommands(const VariableCatalog& catalog, TraceWatcher& watcher, Now now)
    : catalog_(catalog), watcher_(watcher), now_(std::move(now)) {
  // A name that the catalog lacks, or that is not a BOOL, is left out, and press() then refuses
  // it.
  for (const std::string& name : kPushButtonInputs) {
    if (const Variable* v = catalog_.find(name); v && v->type == IecType::BOOL) inputs_.push_back(v);
  }
}

MomentaryCommands::~MomentaryCommands() { stop(); }

const Variable* MomentaryCommands::pressable(std::string_view name) const {
  const Variable* v = catalog_.find(name);
  return std::find(inputs_.begin(), inputs_.end(), v) != inputs_.end() ? v : nullptr;
}

// The caller holds mutex_, and passes the `now` it has already read.
MomentaryCommands::Pulse MomentaryCommands::pulseLocked(uint32_t index, Clock::time_point now) const {
  auto it = pulses_.find(index);
  if (it == pulses_.end()) return {};
  return Pulse{true, until(now, it->second.ends)};
}

MomentaryCommands::Pulse MomentaryCommands::press(const Variable& input, std::chrono::milliseconds length) {
  if (!pressable(input.name)) return {};
  length = std::clamp(length, kShortestPulse, kLongestPulse);
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  if (stopped_) return {};
  // try_emplace leaves a running pulse untouched, so `started` stays at the first press, from
  // which letGo() measures the shortest pulse. The force is queued once per pulse; a renewal moves
  // only the end.
  auto [it, started] = pulses_.try_emplace(input.index, Running{now, now + length});
  if (started) {
    watcher_.force(input.index, boolValue(true));
  } else {
    // A renewal never shortens a pulse: with 5 s left, a press of 1 s keeps the 5 s.
    it->second.ends = std::max(it->second.ends, now + length);
  }
  changed_.notify_all();
  return pulseLocked(input.index, now);
}

MomentaryCommands::Pulse MomentaryCommands::letGo(const Variable& input) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  auto it = pulses_.find(input.index);
  if (it == pulses_.end()) return {};
  // Let go 120 ms after the press, the pulse gets its end at 300 ms and runs 180 ms more; let go
  // after 400 ms, its end is `now` and it ends right here.
  it->second.ends = std::max(now, it->second.started + kShortestPulse);
  if (it->second.ends <= now) {
    endLocked(input.index);
    return {};
  }
  changed_.notify_all();
  return pulseLocked(input.index, now);
}

MomentaryCommands::Pulse MomentaryCommands::pulse(const Variable& input) const {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  return pulseLocked(input.index, now);
}

// The caller holds mutex_. The index is taken by value because stop() passes the key of the very
// entry that the erase destroys.
void MomentaryCommands::endLocked(uint32_t index) {
  pulses_.erase(index);
  // Both requests are applied in order between two buffers: FALSE reaches the cell, then the
  // force goes; the other forces stay as they are.
  watcher_.force(index, boolValue(false));
  watcher_.release({index});
}

std::optional<MomentaryCommands::Clock::time_point> MomentaryCommands::endDue() {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  std::optional<Clock::time_point> next;
  for (auto it = pulses_.begin(); it != pulses_.end();) {
    const uint32_t index = it->first;
    const Clock::time_point ends = it->second.ends;
    // Stepped on before endLocked() erases the entry; a map's other iterators stay valid.
    ++it;
    if (ends <= now) endLocked(index);
    else if (!next || ends < *next) next = ends;
  }
  return next;
}

void MomentaryCommands::start() {
  {
    std::lock_guard lock(mutex_);
    // A second start, or one after stop(), does nothing.
    if (stopped_ || ender_.joinable()) return;
  }
  ender_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
      // endDue() locks mutex_ itself, and a std::mutex must not be locked twice by one thread.
      lock.unlock();
      const std::optional<Clock::time_point> next = endDue();
      lock.lock();
      // Woken by a press or let-go (an earlier end may have come) or by stop(); without a
      // pulse it looks again after a second at the latest.
      const Clock::time_point wake = next ? std::min(*next, Clock::now() + std::chrono::seconds(1))
                                          : Clock::now() + std::chrono::seconds(1);
      changed_.wait_until(lock, wake);
    }
  });
  // The release pairs with the acquire in running(): a thread that sees the pointer also sees the
  // finished object.
  running_.store(this, std::memory_order_release);
}

void MomentaryCommands::stop() {
  MomentaryCommands* self = this;
  // Clears the pointer only if it names this instance, so stopping one that was never started
  // leaves another's in place.
  running_.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  {
    std::lock_guard lock(mutex_);
    if (stopped_ && !ender_.joinable()) return;
    // Set under the same lock that empties the pulses, so no press can slip in a new one
    // afterwards.
    stopped_ = true;
    while (!pulses_.empty()) endLocked(pulses_.begin()->first);
    changed_.notify_all();
  }
  // Joined without the lock, since the ender needs mutex_ to leave its loop.
  if (ender_.joinable()) ender_.join();
}

}  // namespace host
