// Alarm states and their changes (see alarm_monitor.h). Any thread, under the monitor's mutex.
#include "host/history/alarm_monitor.h"

#include <algorithm>

#include "host/module/variable_catalog.h"

namespace host::history {

// Keeps one record per alarm definition and moves it through its states. An alarm returns to
// normal only when its condition has gone and someone has acknowledged it, in either order.
// raise(), clear() and ackLocked() pass each transition to changed(), which calls the record hook
// with mutex_ held, so the hook must not call back into a method that locks.
const AlarmDefinition* findAlarm(std::string_view name) {
  const std::string upper = upperCase(name);
  for (const AlarmDefinition& d : kAlarms)
    if (d.name == upper) return &d;
  return nullptr;
}

AlarmMonitor::AlarmMonitor(Record record, std::function<std::pair<int64_t, int64_t>()> now)
    : record_(std::move(record)), now_(std::move(now)) {
  for (const AlarmDefinition& d : kAlarms)
    alarms_.push_back(AlarmRecord{std::string(d.name), d.severity, AlarmState::Normal, std::string(d.text), std::nullopt, 0, 0, {}});
}

void AlarmMonitor::restore(const std::vector<AlarmRecord>& saved) {
  std::lock_guard lock(mutex_);
  for (const AlarmRecord& s : saved) {
    for (AlarmRecord& a : alarms_) {
      // A saved alarm that has no definition matches nothing and is dropped. Severity stays as
      // defined, and the record hook is not called, so restoring adds no change to the history.
      if (a.name != s.name) continue;
      a.state = s.state;
      a.text = s.text;
      a.activeSincePlantMs = s.activeSincePlantMs;
      a.changedPlantMs = s.changedPlantMs;
    }
  }
}

// The caller holds mutex_. The start time is reset only on Normal, so a cleared alarm awaiting its
// acknowledgement still shows when it began.
void AlarmMonitor::changed(AlarmRecord& a, AlarmState state, int64_t plantMs, int64_t utcMs, std::string_view by) {
  a.state = state;
  a.changedPlantMs = plantMs;
  a.utcMs = utcMs;
  a.by = std::string(by);
  if (state == AlarmState::Normal) a.activeSincePlantMs.reset();
  if (record_) record_(a);
}

void AlarmMonitor::raise(std::string_view name, std::string_view detail, int64_t plantMs, int64_t utcMs) {
  std::lock_guard lock(mutex_);
  for (AlarmRecord& a : alarms_) {
    if (a.name != name) continue;
    // Repeated raises of an active alarm change nothing: the first detail and start time stay and
    // no further record is made. A cleared-unacked alarm does become active again, with a new
    // start time.
    if (a.state == AlarmState::ActiveUnacked || a.state == AlarmState::ActiveAcked) return;
    // Not null here: the name equals that of a record built from kAlarms, whose names are all
    // upper case.
    const AlarmDefinition* d = findAlarm(name);
    a.text = std::string(d->text) + (detail.empty() ? "" : ": " + std::string(detail));
    a.activeSincePlantMs = plantMs;
    changed(a, AlarmState::ActiveUnacked, plantMs, utcMs, {});
  }
}

void AlarmMonitor::clear(std::string_view name, int64_t plantMs, int64_t utcMs) {
  std::lock_guard lock(mutex_);
  for (AlarmRecord& a : alarms_) {
    if (a.name != name) continue;
    if (a.state == AlarmState::ActiveUnacked) changed(a, AlarmState::ClearedUnacked, plantMs, utcMs, {});
    else if (a.state == AlarmState::ActiveAcked) changed(a, AlarmState::Normal, plantMs, utcMs, {});
  }
}

// Takes no lock itself, as raise() and clear() do so and the mutex is not recursive.
void AlarmMonitor::setCondition(std::string_view name, bool active, std::string_view detail) {
  const auto [plantMs, utcMs] = now_();
  if (active) raise(name, detail, plantMs, utcMs);
  else clear(name, plantMs, utcMs);
}

bool AlarmMonitor::ackLocked(AlarmRecord& a, std::string_view who, int64_t plantMs, int64_t utcMs) {
  if (a.state == AlarmState::ActiveUnacked) changed(a, AlarmState::ActiveAcked, plantMs, utcMs, who);
  else if (a.state == AlarmState::ClearedUnacked) changed(a, AlarmState::Normal, plantMs, utcMs, who);
  else return false;
  return true;
}

bool AlarmMonitor::acknowledge(std::string_view name, std::string_view who) {
  const auto [plantMs, utcMs] = now_();
  std::lock_guard lock(mutex_);
  const bool all = upperCase(name) == "ALL";
  bool any = false;
  for (AlarmRecord& a : alarms_) {
    // ackLocked() stands before the ||, so that "all" still reaches the remaining alarms after the
    // first success.
    if (all || a.name == upperCase(name)) any = ackLocked(a, who, plantMs, utcMs) || any;
  }
  return any;
}

std::vector<AlarmRecord> AlarmMonitor::list() const {
  std::lock_guard lock(mutex_);
  return alarms_;
}

std::size_t AlarmMonitor::count() const {
  std::lock_guard lock(mutex_);
  // Cleared alarms that nobody has acknowledged count too.
  return static_cast<std::size_t>(std::count_if(alarms_.begin(), alarms_.end(), [](const AlarmRecord& a) { return a.state != AlarmState::Normal; }));
}

}  // namespace host::history
