// What main sets up for a run, handed to the real-time run or the simulation: the loaded module,
// the variables, the plant clock, the watcher with its sinks, the log printer and the command
// runner. Built and destroyed by main; the runs use it on main's thread and hand parts of it to
// their own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/app/host_commands.h"
#include "host/app/options.h"
#include "host/app/schedule.h"
#include "host/app/start_plan.h"
#include "host/clock/clock_feed.h"
#include "host/console/console.h"
#include "host/console/log_printer.h"
#include "host/module/module_api.h"
#include "host/modbus/modbus_host.h"
#include "host/module/variable_catalog.h"
#include "host/web/web_frontend.h"
#include "host/sparkplug/sparkplug_host.h"
#include "host/service/stop_control.h"
#include "host/trace/supply_runs.h"
#include "host/trace/trace_watcher.h"

namespace host {

struct Session {
  const Options& options;
  const StartPlan& plan;
  Console& console;
  const ModuleApi& api;
  const VariableCatalog& catalog;
  PlantClock clock;
  int64_t startUtcMs;
  TraceWatcher& watcher;
  SupplyRunTable& runs;
  LogPrinter& logs;
  bool haveLogs;
  Schedule& schedule;
  // Runs one command line and prints its reply; any thread, one command at a time.
  std::function<void(const std::string&)> runCommand;
  // Writes the trace files at the end of the run.
  std::function<void()> finishFiles;
  // What stopped the run (signals, a broken standard output) and the bound on the stop.
  service::StopControl& stopControl;
  // What the commands act on (the real-time run gives it the links' status).
  HostCommands& commands;
  // The Modbus server and remote I/O link, when asked for (real-time runs only).
  modbus::ModbusHost* modbus;
  // The operator's web page, when asked for (real-time runs only).
  web::WebFrontEnd* web;
  // The Sparkplug B edge node, when asked for (real-time runs only).
  sparkplug::SparkplugHost* sparkplug;
};

// The exit status of a run. `argc`/`argv` go to startPLC.
int runRealTime(Session& session, int argc, char** argv);
// `simulation` is built by the caller (its values back the commands), prepared here.
class Simulation;
int runSimulation(Session& session, Simulation& simulation);

}  // namespace host
