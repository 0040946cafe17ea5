// The history's front door for the host: opens history.db in the state directory, builds the
// writer, the alarms, the plant checks, the recorder and the audit trail, attaches them to the
// trace watcher, reads the log rings before each batch, and answers the console's commands
// and the web's routes.
// Threads: open/attach/start/stop on main; the recorder on the collecting thread; the log
// reading on the writer thread; the answers on the command and web threads (each answer opens
// its own read-only connection, but GET /api/history, which keeps one, taken in turns).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/clock/clock_feed.h"
#include "host/history/alarm_monitor.h"
#include "host/history/audit_trail.h"
#include "host/history/history_options.h"
#include "host/history/history_reader.h"
#include "host/history/history_recorder.h"
#include "host/history/history_store.h"
#include "host/history/plant_checks.h"
#include "host/module/log_reader.h"
#include "host/module/module_api.h"
#include "host/module/variable_catalog.h"
#include "host/trace/trace_watcher.h"

namespace host::history {

// A reply of a JSON API route: what the web server sends.
struct RouteReply {
  int status;
  std::string contentType;
  std::string body;
};

struct HistorySetup {
  HistoryOptions options;
  std::filesystem::path stateDir;
  bool simulating = false;
  int64_t periodMs = 20;
  std::vector<std::string> supplyOutputs;
  // The plant time of a log message logged in cycle `tick` at `utcMs` (virtual in a simulation).
  std::function<int64_t(uint32_t tick, int64_t utcMs)> plantTimeOfLog;
  // Plant and wall time now, before the first buffer has come.
  std::function<std::pair<int64_t, int64_t>()> now;
};

// Whether a run keeps a history: not with --no-history, and a simulation only in a state
// directory named by --state-dir, so that simulated days never mix with the plant's own.
bool runKeepsHistory(const HistoryOptions& options, bool simulating, bool stateDirIsDefault);
// The setup of a run's history in `stateDir`, on the plant clock `clock` that started at
// `startUtcMs`, with cycles of `periodNs`.
HistorySetup runHistorySetup(const HistoryOptions& options, const std::filesystem::path& stateDir, bool simulating,
                             uint64_t periodNs, std::vector<std::string> supplyOutputs, PlantClock clock,
                             int64_t startUtcMs);

class HistoryRoom {
 public:
  // Nullptr and *error when a recorded name is unknown or no database can be had; *note
  // when a damaged file was moved aside.
  static std::unique_ptr<HistoryRoom> open(HistorySetup setup, const VariableCatalog& catalog, std::string* note, std::string* error);
  ~HistoryRoom();

  // Before the first buffer: the recorder as a sink, the variables it needs traced, the audit.
  // `api`: the log rings to read (null when the module has none).
  void attach(TraceWatcher& watcher, const ModuleApi* api);
  void start();
  // Writes what is queued and stops the writer. Idempotent.
  void stop();

  AlarmMonitor& alarms() { return *alarms_; }
  AuditTrail& audit() { return *audit_; }
  HistoryStore& store() { return *store_; }
  const std::filesystem::path& file() const { return store_->file(); }

  // The console's commands by name (HISTORY, ALARMS, ACK, AUDIT) with checked arguments, for
  // `who` (the console's name in the audit): ok and the reply, or false and the error.
  std::pair<bool, std::string> command(std::string_view name, const std::vector<std::string>& args, std::string_view who);
  // The web's routes by method and path; 404 for a path that is none of them.
  RouteReply route(std::string_view method, std::string_view path, const std::map<std::string, std::string>& query,
                   std::string_view who);

  // The console's commands: the reply text, or false and the error.
  bool historyCommand(std::string_view name, std::string_view since, std::string* text);
  std::string alarmsCommand();
  bool ackCommand(std::string_view name, std::string_view who, std::string* text);
  bool auditCommand(std::size_t count, std::string* text);

  // The JSON API: GET /api/history (vars, from, to, width, format=csv), GET /api/history/runs
  // (from, to: the plant day by default), GET /api/alarms, POST /api/alarms/NAME/ack,
  // GET /api/audit (n). `who` names the web client.
  RouteReply historyRoute(const std::map<std::string, std::string>& query);
  // The recorded supply runs in the range, with the schedule slots that passed in it (and were
  // recorded) without a run of their own.
  RouteReply runsRoute(const std::map<std::string, std::string>& query);
  RouteReply alarmsRoute();
  RouteReply ackRoute(std::string_view name, std::string_view who);
  RouteReply auditRoute(const std::map<std::string, std::string>& query);

 private:
  HistoryRoom() = default;
  std::pair<int64_t, int64_t> now() const;
  void readLogs();

  HistorySetup setup_;
  const VariableCatalog* catalog_ = nullptr;
  std::set<const Variable*> recorded_;
  std::unique_ptr<HistoryStore> store_;
  std::unique_ptr<AlarmMonitor> alarms_;
  std::unique_ptr<PlantChecks> checks_;
  std::unique_ptr<HistoryRecorder> recorder_;
  std::unique_ptr<AuditTrail> audit_;
  std::unique_ptr<LogReader> logs_;
  bool sawCycle_ = false;
  // The web's trend reader, kept open between requests: a new connection maps and faults in
  // every page it seeks again, which took a week's trend from 25 to 40 ms. Web threads take
  // turns on it.
  std::mutex webReaderMutex_;
  std::optional<HistoryReader> webReader_;
};

}  // namespace host::history
