// The parts of one run of orvante-host, built by RunParts::build in the order of the start
// (the checks of the options, the module and its variables, the front ends, the state
// directory, the plant clock, the watcher with its sinks, the history, the commands) and handed
// to the real-time run or the simulation, which start and stop them.
// Built and destroyed on main's thread; the runs hand parts of it to their own threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/app/host_commands.h"
#include "host/app/options.h"
#include "host/app/schedule.h"
#include "host/app/start_plan.h"
#include "host/clock/clock_feed.h"
#include "host/console/command_interpreter.h"
#include "host/console/console.h"
#include "host/console/log_printer.h"
#include "host/console/watch_printer.h"
#include "host/history/history_room.h"
#include "host/modbus/modbus_host.h"
#include "host/module/module_api.h"
#include "host/module/output_labels.h"
#include "host/module/variable_catalog.h"
#include "host/service/state_directory.h"
#include "host/service/stop_control.h"
#include "host/simulation/simulation.h"
#include "host/sparkplug/sparkplug_host.h"
#include "host/trace/momentary_command.h"
#include "host/trace/supply_runs.h"
#include "host/trace/trace_files.h"
#include "host/trace/trace_watcher.h"
#include "host/web/web_frontend.h"

namespace host {

class RunParts {
 public:
  // The parts of the run that `options` ask for, every one made and wired; or nullptr with
  // *exitStatus when the host ends before a run: an option, the module or a file refused (the
  // console has said why), or a task that needs no run done (--history-export, a Modbus map
  // printed).
  static std::unique_ptr<RunParts> build(const Options& options, Console& console, int* exitStatus);

  RunParts(const RunParts&) = delete;
  RunParts& operator=(const RunParts&) = delete;

  const ModuleApi& api() const { return module->api(); }
  // Runs one command line and prints its reply; any thread, one command at a time.
  void runCommand(const std::string& line);
  // Writes the trace files at the end of the run and says what went wrong.
  void finishFiles();
  // The host's exit status after a run that ended with `runStatus`: a trace file that could not
  // be written turns a clean end into a failure.
  int exitStatus(int runStatus) const;

  // Every optional part below is there once build() has returned (an optional lets build make
  // the parts one after another, in the order of the start); a pointer is null when the run
  // goes without that part. The order of the members is the order of their destruction, last
  // first.
  const Options& options;
  Console& console;
  StartPlan plan;
  // The operator's web page, when asked for (real-time runs only).
  std::unique_ptr<web::WebFrontEnd> web;
  // What stopped the run (signals, a broken standard output) and the bound on the stop.
  std::optional<service::StopControl> stopControl;
  std::optional<VariableCatalog> catalog;
  // What the outputs drive: the defaults, or the --labels file's.
  std::optional<OutputLabels> labels;
  std::optional<LoadedModule> module;
  bool haveLogs = false;  // the module has the log rings
  // The Modbus server and remote I/O link, when asked for (real-time runs only).
  std::unique_ptr<modbus::ModbusHost> modbus;
  // The Sparkplug B edge node, when asked for (real-time runs only).
  std::unique_ptr<sparkplug::SparkplugHost> sparkplug;
  // Held for the whole run: a second host on the same state directory is refused.
  service::StateLock stateLock;
  int64_t startUtcMs = 0;
  std::optional<PlantClock> clock;
  std::optional<TraceWatcher> watcher;
  std::optional<WatchPrinter> printer;
  std::optional<SupplyRunTable> runs;
  TraceFiles files;
  // The virtual-clock run (simulations only): its values back the commands.
  std::unique_ptr<Simulation> simulation;
  // The plant's history, alarms and audit, when the run keeps one.
  std::unique_ptr<history::HistoryRoom> history;
  std::optional<LogPrinter> logs;
  // What the commands act on (the real-time run gives it the links' status).
  std::optional<HostCommands> commands;
  std::optional<CommandInterpreter> interpreter;
  // Presses of the push-button inputs (real-time runs give them to the commands).
  std::optional<MomentaryCommands> momentary;
  // The --at commands, run by the clock feed's thread (or the simulation's seconds).
  Schedule schedule;

 private:
  RunParts(const Options& o, Console& c) : options(o), console(c) {}
  // The steps of build(), in order. checkAndLoad: false with *exitStatus set when the host ends
  // there; enterStateDirectory and makeWatcher: false with failure_, which fail() prints.
  bool checkAndLoad(int* exitStatus);
  bool enterStateDirectory();
  bool makeWatcher();
  void openHistory();
  void makeCommands();
  std::nullptr_t fail(int* exitStatus);

  std::string failure_;
  std::mutex commandMutex_;  // one command at a time, from standard input or the schedule
};

// The exit status of a run. `argc`/`argv` go to startPLC.
int runRealTime(RunParts& parts, int argc, char** argv);
// Prepares the parts' simulation and runs it.
int runSimulation(RunParts& parts);

}  // namespace host
