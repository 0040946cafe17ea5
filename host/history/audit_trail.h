// The audit trail: every force, release and acknowledgement that a front end makes on behalf
// of someone, and every write it refused with the reason, as rows of the history; a client whose
// writes are refused again and again raises WRITES_REFUSED. Any requesting thread (console,
// Modbus connections, web workers); one mutex guards the refusal counts, and posting to the
// store only queues.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "host/history/alarm_monitor.h"
#include "host/history/history_store.h"
#include "host/trace/trace_watcher.h"

namespace host::history {

struct RefusalBound {
  int count = 5;  // this many refusals of one client within `windowMs` raise the alarm
  int64_t windowMs = 60'000;
};

class AuditTrail : public ForceAudit {
 public:
  // `lastValue(name)`: the variable's newest recorded value, for the old value of a first force.
  AuditTrail(HistoryStore& store, AlarmMonitor& alarms, std::function<std::optional<std::string>(const std::string&)> lastValue,
             RefusalBound bound = {});

  void forced(std::string_view who, const Variable& variable, const std::optional<Value>& before, const Value& value) override;
  void released(std::string_view who, const Variable& variable, const Value& before) override;
  void refused(std::string_view who, std::string_view variable, std::string_view value, std::string_view reason) override;
  // An acknowledgement of an alarm (or "all"), done or refused (nothing to acknowledge).
  void acknowledged(std::string_view who, std::string_view alarm, bool done);
  // A console command that the interpreter refused: a force or release among them is audited.
  void consoleReply(std::string_view who, std::string_view line, bool ok, std::string_view text);

 private:
  void post(AuditRecord record);

  HistoryStore& store_;
  AlarmMonitor& alarms_;
  std::function<std::optional<std::string>(const std::string&)> lastValue_;
  RefusalBound bound_;
  std::mutex mutex_;
  std::map<std::string, std::deque<int64_t>, std::less<>> refusals_;  // per client: recent refusal times (plant ms)
};

}  // namespace host::history
