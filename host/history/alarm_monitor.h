// The host's alarms: their definitions (name, severity, text), their states as operators know
// them (active-unacked, active-acked, cleared-unacked, normal) and every change of state, which
// goes to the history through the record hook. The conditions come from whoever knows them:
// the plant checks on the collecting thread, the log reader, the history writer, the audit
// trail, and the remote I/O link (its owner calls setCondition).
// Threads: every member may be called from any thread; one mutex guards the states and is held
// only for the change and the (non-blocking) record hook.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/history/history_records.h"

namespace host::history {

struct AlarmDefinition {
  std::string_view name;
  int severity;  // 1 most urgent
  std::string_view text;
};

// The set of alarms, each written once: the console, the API and the Modbus coils list them
// from here, in this order.
inline constexpr AlarmDefinition kAlarms[] = {
    {"MISSED_RUN", 2, "a scheduled supply run did not come"},
    {"RUN_TOO_LONG", 2, "a supply run lasts longer than its slot's length"},
    {"IO_LINK_DOWN", 1, "the remote I/O link is down"},
    {"WRITES_REFUSED", 3, "writes from one client are refused again and again"},
    {"RETAIN_SAVE_FAILING", 1, "the retained values cannot be saved"},
    {"CYCLE_LATE", 2, "a cycle started more than one period late"},
    {"HISTORY_WRITE_FAILING", 1, "the history cannot be written"},
};

const AlarmDefinition* findAlarm(std::string_view name);

class AlarmMonitor {
 public:
  using Record = std::function<void(const AlarmRecord&)>;
  // `now()` gives the plant and wall time of a change that has no time of its own (an ack).
  AlarmMonitor(Record record, std::function<std::pair<int64_t, int64_t>()> now);

  // Alarms saved by the last run that were not normal: they come back as they were.
  void restore(const std::vector<AlarmRecord>& saved);

  // The condition of `name` holds (detail: what exactly) or no longer holds.
  void raise(std::string_view name, std::string_view detail, int64_t plantMs, int64_t utcMs);
  void clear(std::string_view name, int64_t plantMs, int64_t utcMs);
  void setCondition(std::string_view name, bool active, std::string_view detail = {});
  // Acknowledges one alarm, or all with "all"; false when there is no such alarm or nothing
  // to acknowledge.
  bool acknowledge(std::string_view name, std::string_view who);

  // Every alarm with its state, in the order of kAlarms.
  std::vector<AlarmRecord> list() const;
  // The alarms not normal.
  std::size_t count() const;
  std::pair<int64_t, int64_t> now() const { return now_(); }

 private:
  bool ackLocked(AlarmRecord& a, std::string_view who, int64_t plantMs, int64_t utcMs);
  void changed(AlarmRecord& a, AlarmState state, int64_t plantMs, int64_t utcMs, std::string_view by);

  Record record_;
  std::function<std::pair<int64_t, int64_t>()> now_;
  mutable std::mutex mutex_;
  std::vector<AlarmRecord> alarms_;  // one per kAlarms entry
};

}  // namespace host::history
