// What the console's commands act on in the host: the watcher's requests, the log rings and
// the stop request. Called by one command at a time (the host serialises the command reader
// and the --at schedule).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/console/command_interpreter.h"
#include "host/console/log_printer.h"
#include "host/module/output_labels.h"
#include "host/module/module_api.h"
#include "host/trace/momentary_command.h"
#include "host/trace/trace_watcher.h"
#include "host/trace/vcd_writer.h"

namespace host {

class HostCommands : public CommandTarget {
 public:
  // Who the audit names for the console's commands (and the --at schedule's).
  static constexpr std::string_view kConsole = "console";
  // `peek`: reads a value directly, for a simulation, whose next scan runs only after the
  // command returns; empty in a real-time run, where values come with the next trace buffer.
  HostCommands(const ModuleApi& api, const VariableCatalog& catalog, TraceWatcher& watcher, LogPrinter& logs,
               VcdWriter* vcd, bool haveLogs, std::function<Value(uint32_t)> peek = {})
      : api_(api), catalog_(catalog), watcher_(watcher), logs_(logs), vcd_(vcd), haveLogs_(haveLogs),
        peek_(std::move(peek)) {}

  void force(const Variable& v, const Value& value) override { watcher_.force(v.index, value, kConsole); }
  void release() override { watcher_.release(kConsole); }
  void release(const std::vector<const Variable*>& vars) override;
  std::vector<std::pair<const Variable*, Value>> forces() override;
  void watch(const std::vector<const Variable*>& vars) override;
  void unwatch(const std::vector<const Variable*>& vars) override;
  std::vector<std::string> watched() override;
  std::optional<std::string> get(const Variable& v) override;
  std::vector<std::optional<std::string>> values(const std::vector<const Variable*>& vars) override;
  std::vector<std::string> logHistory() override { return haveLogs_ ? logs_.history() : std::vector<std::string>{}; }
  std::vector<LogRecord> logRecords() const { return haveLogs_ ? logs_.heldRecords() : std::vector<LogRecord>{}; }
  bool appendLog(uint32_t level, std::string_view text) override {
    return haveLogs_ && api_.LogMessage(level, text.data(), static_cast<uint32_t>(text.size())) == 1;
  }
  void quit() override;
  // The links' state lines (the Modbus server and the remote I/O), for the status command.
  std::function<std::vector<std::string>()> statusLines;
  std::vector<std::string> status() override { return statusLines ? statusLines() : std::vector<std::string>{}; }
  // The run's presses (real-time runs); without them press is refused.
  MomentaryCommands* momentary = nullptr;
  std::optional<std::chrono::milliseconds> press(const Variable& input, std::chrono::milliseconds length,
                                                 std::string* error) override;
  // What the outputs drive, for vars; none without them.
  const OutputLabels* labels = nullptr;
  std::string label(const Variable& v) override { return labels ? labels->label(v.name) : std::string{}; }
  // The history's commands, when the host keeps a history.
  std::function<std::pair<bool, std::string>(std::string_view, const std::vector<std::string>&)> history;
  std::pair<bool, std::string> historyCommand(std::string_view command, const std::vector<std::string>& args) override {
    return history ? history(command, args) : CommandTarget::historyCommand(command, args);
  }
  // Remarks that the last command left (e.g. a variable watched too late for the VCD file).
  std::vector<std::string> takeNotes() { return std::exchange(notes_, {}); }

 private:
  const ModuleApi& api_;
  const VariableCatalog& catalog_;
  TraceWatcher& watcher_;
  LogPrinter& logs_;
  VcdWriter* vcd_;
  bool haveLogs_;
  std::function<Value(uint32_t)> peek_;
  std::vector<std::string> notes_;
};

}  // namespace host
