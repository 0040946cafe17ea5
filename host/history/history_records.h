// The rows the plant's history keeps, as the host's threads hand them to the history writer:
// changes of recorded variables, supply runs, log messages, audit entries and alarm changes.
// Plain values; built on any thread, moved into the writer's queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace host::history {

// Times: plantMs is local milliseconds since 1970-01-01 on the plant clock (what the console
// prints), utcMs the wall clock (virtual in a simulation).
struct ChangeRecord {
  std::string variable;
  int64_t plantMs;
  int64_t utcMs;
  uint32_t tick;
  std::string value;  // as the console prints it
  double number;      // the same as a number, for trends (BOOL 0/1, TIME in seconds)
};

// Written when a run starts (no end yet) and again when it ends; the start identifies it.
struct RunRecord {
  std::string output;
  int64_t startPlantMs;
  std::optional<int64_t> endPlantMs;
  std::optional<int> slot;  // the schedule slot 1..9; none for a manual run
  uint32_t startTick;
};

struct LogEntry {
  uint32_t level;
  uint32_t id;
  uint32_t tick;
  int64_t plantMs;
  int64_t utcMs;
  std::string text;
};

struct AuditRecord {
  int64_t plantMs;
  int64_t utcMs;
  std::string who;     // "console", "modbus 127.0.0.1:40112", "web 127.0.0.1", "command line"
  std::string action;  // force, release, ack
  std::string variable;  // a variable, or an alarm for ack
  std::string oldValue;
  std::string newValue;
  bool refused = false;
  std::string reason;
};

enum class AlarmState { Normal, ActiveUnacked, ActiveAcked, ClearedUnacked };

std::string_view alarmStateName(AlarmState state);
// The state in an operator's words ("active, unacknowledged"), for the page.
std::string_view alarmStateText(AlarmState state);
std::optional<AlarmState> alarmStateFromName(std::string_view name);

struct AlarmRecord {
  std::string name;
  int severity;  // 1 most urgent .. 3
  AlarmState state;
  std::string text;  // what became active, with its details
  std::optional<int64_t> activeSincePlantMs;  // none once normal
  int64_t changedPlantMs;
  int64_t utcMs;
  std::string by;  // who acknowledged, for an acknowledgement
};

using HistoryRecord = std::variant<ChangeRecord, RunRecord, LogEntry, AuditRecord, AlarmRecord>;

}  // namespace host::history
