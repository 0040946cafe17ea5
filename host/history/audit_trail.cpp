// The audit trail (see audit_trail.h). The requesting threads.
#include "host/history/audit_trail.h"

#include <cctype>

namespace host::history {

// Writes an audit record for each force, release, refusal and acknowledgement it is told of. The
// public methods build the record with zero times and pass it to post(), which stamps it, updates
// the refusal count and hands it to the store. Refusal times are kept per client in refusals_
// under mutex_. That mutex is held while the alarm monitor takes its own, so the monitor's record
// hook must not call back into post().
AuditTrail::AuditTrail(HistoryStore& store, AlarmMonitor& alarms,
                       std::function<std::optional<std::string>(const std::string&)> lastValue, RefusalBound bound)
    : store_(store), alarms_(alarms), lastValue_(std::move(lastValue)), bound_(bound) {}

void AuditTrail::post(AuditRecord record) {
  const auto [plantMs, utcMs] = alarms_.now();
  record.plantMs = plantMs;
  record.utcMs = utcMs;
  if (record.refused) {
    std::lock_guard lock(mutex_);
    std::deque<int64_t>& times = refusals_[record.who];
    // The window slides with plant time. With windowMs 60000 and a refusal at 100000, entries
    // before 40000 are dropped and one at exactly 40000 still counts.
    times.push_back(plantMs);
    while (!times.empty() && times.front() < plantMs - bound_.windowMs) times.pop_front();
    // May raise again on each further refusal; the monitor ignores that while the alarm is active,
    // so its text keeps the count from the first raise.
    if (static_cast<int>(times.size()) >= bound_.count)
      alarms_.raise("WRITES_REFUSED", record.who + ": " + std::to_string(times.size()) + " refused within " +
                                          std::to_string(bound_.windowMs / 1000) + " s",
                    plantMs, utcMs);
  }
  else {
    // A write that went through: once no client has the bound of refusals left within the
    // window, the alarm clears.
    std::lock_guard lock(mutex_);
    bool any = false;
    // Goes through all clients, not just this one, because the old entries of a client that went
    // quiet are pruned nowhere else.
    for (auto& [client, times] : refusals_) {
      while (!times.empty() && times.front() < plantMs - bound_.windowMs) times.pop_front();
      any = any || static_cast<int>(times.size()) >= bound_.count;
    }
    if (!any) alarms_.clear("WRITES_REFUSED", plantMs, utcMs);
  }
  store_.post(std::move(record));
}

void AuditTrail::forced(std::string_view who, const Variable& variable, const std::optional<Value>& before, const Value& value) {
  // Without a previous forced value, the old value comes from the lastValue_ hook; it stays empty
  // when there is no hook or the hook knows no value.
  std::string old = before ? formatValue(variable.type, *before) : lastValue_ ? lastValue_(variable.name).value_or("") : "";
  post(AuditRecord{0, 0, std::string(who), "force", variable.name, std::move(old), formatValue(variable.type, value), false, {}});
}

void AuditTrail::released(std::string_view who, const Variable& variable, const Value& before) {
  post(AuditRecord{0, 0, std::string(who), "release", variable.name, formatValue(variable.type, before), "", false, {}});
}

void AuditTrail::refused(std::string_view who, std::string_view variable, std::string_view value, std::string_view reason) {
  post(AuditRecord{0, 0, std::string(who), "force", std::string(variable), "", std::string(value), true, std::string(reason)});
}

void AuditTrail::acknowledged(std::string_view who, std::string_view alarm, bool done) {
  post(AuditRecord{0, 0, std::string(who), "ack", std::string(alarm), "", "", !done, done ? "" : "nothing to acknowledge"});
}

void AuditTrail::consoleReply(std::string_view who, std::string_view line, bool ok, std::string_view text) {
  if (ok) return;
  // Each call cuts one word off the front of `line`, so the order of calls matters. "FORCE Pump1
  // TRUE" gives the command, then the variable, and leaves the value as the rest. Only this
  // method's own view shrinks, not the caller's text.
  auto word = [&line] {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    std::size_t end = 0;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    std::string w(line.substr(0, end));
    line.remove_prefix(end);
    return w;
  };
  std::string command = word();
  for (char& c : command) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (command != "force" && command != "release") return;
  const std::string variable = word();
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  std::string reason(text);
  // Drops the seven characters of the reply's prefix, so the record holds the bare reason.
  if (reason.rfind("error: ", 0) == 0) reason.erase(0, 7);
  post(AuditRecord{0, 0, std::string(who), command, variable, "", std::string(line), true, std::move(reason)});
}

}  // namespace host::history
