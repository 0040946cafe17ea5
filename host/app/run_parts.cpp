// The parts of a run, made and wired in the order of the start (see run_parts.h). Main thread;
// the lambdas handed to the parts say which threads call them.
#include "host/app/run_parts.h"

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "host/app/exit_status.h"
#include "host/app/stop_request.h"
#include "host/history/history_export.h"
#include "host/module/module_file.h"

namespace host {

namespace fs = std::filesystem;

namespace {

void printReply(Console& console, const Reply& reply) {
  if (reply.text.empty()) return;
  if (reply.ok) console.info(reply.text);
  else console.error(reply.text);
}

}  // namespace

std::unique_ptr<RunParts> RunParts::build(const Options& options, Console& console, int* exitStatus) {
  std::unique_ptr<RunParts> parts(new RunParts(options, console));
  if (!parts->checkAndLoad(exitStatus)) return nullptr;
  if (!parts->plan.simulating && !parts->enterStateDirectory()) return parts->fail(exitStatus);
  if (!parts->makeWatcher()) return parts->fail(exitStatus);
  parts->openHistory();
  parts->makeCommands();
  return parts;
}

// Everything the command line names is checked before anything runs: the options first, then
// the module's file, then the names against the variables file, and only then dlopen.
bool RunParts::checkAndLoad(int* exitStatus) {
  const Options& o = options;
  std::string error;
  auto refuse = [&](const std::string& message, int code) {
    console.error("orvante-host: " + message);
    *exitStatus = code;
    return false;
  };
  std::optional<StartPlan> checked = checkOptions(o, &error);
  if (!checked) return refuse(error, kExitUsage);
  plan = std::move(*checked);
  // --history-export reads the state directory's history.db and leaves: nothing else starts.
  if (!o.history.exportFile.empty()) {
    std::string summary;
    if (!history::exportHistory(plan.stateDir, o.history, &summary, &error)) return refuse("--history-export: " + error, 1);
    console.info("orvante-host: " + summary);
    *exitStatus = 0;
    return false;
  }
  // The web page: its address and token are checked before anything runs.
  web = web::WebFrontEnd::prepare(o.web, &error);
  if (!error.empty()) return refuse(error, kExitUsage);
  if (web && plan.simulating) return refuse("--http serves a real-time run, not --simulate", kExitUsage);
  // From here on a stop signal or a broken standard output ends the run, within the bound.
  stopControl.emplace(stopFlag(), std::chrono::milliseconds(plan.stopBoundMs));
  if (std::optional<std::string> problem = moduleFileProblem(plan.modulePath))
    return refuse("--module: cannot load the module: " + *problem, kExitUsage);
  std::optional<VariableCatalog> loaded = VariableCatalog::load(plan.variablesPath, &error);
  if (!loaded && o.variables.empty() && !fs::exists(plan.variablesPath))
    return refuse("the module's variables file " + plan.variablesPath.string() +
                      " is missing (a module copied without it?): name it with --variables FILE",
                  kExitUsage);
  if (!loaded) return refuse("--variables: " + error, kExitUsage);
  catalog.emplace(std::move(*loaded));
  if (!checkNames(o, *catalog, plan, &error)) return refuse(error, kExitUsage);
  std::optional<OutputLabels> outputLabels =
      o.labels.empty() ? OutputLabels() : OutputLabels::load(o.labels, *catalog, &error);
  if (!outputLabels) return refuse("--labels: " + error, kExitUsage);
  labels.emplace(std::move(*outputLabels));
  std::optional<LoadedModule> opened = LoadedModule::open(plan.modulePath, &error);
  if (!opened) return refuse("--module: " + error, kExitUsage);
  module.emplace(std::move(*opened));
  if (std::string lacks = module->missing(plan.simulating ? LoadedModule::kSimulationNames : LoadedModule::kRealTimeNames);
      !lacks.empty())
    return refuse("--module: " + plan.modulePath.string() + " lacks " + lacks, kExitUsage);
  haveLogs = module->missing(LoadedModule::kLogNames).empty();

  // Modbus: the maps and the options are checked before anything runs.
  modbus = modbus::ModbusHost::prepare(o.modbus, *catalog, plan.simulating, &error);
  if (!modbus && !error.empty()) return refuse(error, kExitUsage);
  if (modbus && modbus->printOnly()) {
    std::cout << modbus->formatMaps() << std::flush;
    *exitStatus = 0;
    return false;
  }
  sparkplug = sparkplug::SparkplugHost::prepare(o.sparkplug, *catalog, plan.simulating, &error);
  if (!sparkplug && !error.empty()) return refuse(error, 2);
  return true;
}

std::nullptr_t RunParts::fail(int* exitStatus) {
  console.error("orvante-host: " + failure_);
  *exitStatus = kExitFailure;
  return nullptr;
}

// The retain files live in the current directory of the process.
bool RunParts::enterStateDirectory() {
  const service::Environment environment = [](const char* name) { return std::getenv(name); };
  return service::enterStateDirectory(
      {plan.stateDir, plan.stateDirIsDefault}, environment, stateLock,
      [this](const std::string& note) { console.info("orvante-host: " + note); },
      [this](const std::string& warning) { console.error("orvante-host: " + warning); }, &failure_);
}

bool RunParts::makeWatcher() {
  const ModuleApi& moduleApi = api();
  // Must stay valid while the module runs.
  static std::string plcId;
  plcId = options.plcId;
  *moduleApi.PLC_ID = plcId.data();

  startUtcMs = plan.simulating ? systemUtcMs() / 1000 * 1000 : systemUtcMs();
  // A simulation starts at midnight unless told otherwise, so a whole day shows every slot.
  clock = plan.startTime ? PlantClock::startingAt(*plan.startTime, startUtcMs)
          : plan.simulating ? PlantClock::startingAt(0, startUtcMs)
                            : PlantClock::localTime();

  watcher.emplace(*catalog, *clock);
  printer.emplace(console, options.quiet);
  watcher->addSink(&*printer);
  runs.emplace(kSupplyOutputs);
  watcher->addSink(&*runs);
  // Every output file is opened before the run, so that one that cannot be written ends the host
  // at once instead of after a whole simulation; they are filled at the end (finishFiles).
  if (!files.open(plan.vcdPath, plan.svgPath, plan.watchList, clock->plantMs(startUtcMs), &failure_)) return false;
  files.attach(*watcher);
  for (const std::string& name : kSupplyOutputs) {
    if (const Variable* v = catalog->find(name)) watcher->trace(v->index);
  }
  if (modbus) modbus->attach(*watcher);
  if (sparkplug) sparkplug->attach(*watcher);
  return true;
}

// The plant's history, alarms and audit in <state dir>/history.db.
void RunParts::openHistory() {
  if (!history::runKeepsHistory(options.history, plan.simulating, plan.stateDirIsDefault)) return;
  std::error_code ec;
  if (plan.simulating) fs::create_directories(plan.stateDir, ec);
  std::string note, error;
  history = history::HistoryRoom::open(
      history::runHistorySetup(options.history, plan.stateDir, plan.simulating, *api().tickTime, kSupplyOutputs, *clock,
                               startUtcMs),
      *catalog, &note, &error);
  // A history that cannot be opened (a read-only or full state directory) costs the plant
  // its history, not its program: the host says so and runs without it.
  if (!history) console.error("orvante-host: warning: history: " + error + "; running without a history");
  if (!note.empty()) console.info("orvante-host: " + note);
  if (!history) return;
  history->attach(*watcher, haveLogs ? &api() : nullptr);
  history->start();
  // The remote I/O link's outages are an alarm of their own.
  if (modbus)
    modbus->onIoLinkChange = [room = history.get()](bool up, const std::string& why) {
      room->alarms().setCondition("IO_LINK_DOWN", !up, why);
    };
  // The Modbus server's alarm entries: the states, and acknowledgements as the console's `ack`.
  if (modbus) {
    modbus->alarmStates = [room = history.get()] { return room->alarms().list(); };
    modbus->acknowledgeAlarm = [room = history.get()](std::string_view alarm, std::string_view who) {
      std::string reply;
      return room->ackCommand(alarm, who, &reply);
    };
  }
}

void RunParts::makeCommands() {
  {
    std::vector<uint32_t> indices;
    for (const Variable* v : plan.watchList) indices.push_back(v->index);
    watcher->watch(indices);
  }
  for (const auto& [v, value] : plan.forces) watcher->force(v->index, value, "command line");

  // The log printer's thread: a simulation's messages take the virtual time of their cycle.
  logs.emplace(api(), console, [this](uint32_t tick, int64_t utcMs) {
    return clock->plantMs(simulation ? simulation->utcMsOfTick(tick) : utcMs);
  });
  logs->setMaxLevel(plan.logLevel);
  std::function<Value(uint32_t)> peek;
  if (plan.simulating) peek = [this](uint32_t index) { return simulation->read(index); };
  commands.emplace(api(), *catalog, *watcher, *logs, files.vcd(), haveLogs, peek);
  interpreter.emplace(*catalog, *commands, std::vector<std::string>{std::string(kClockVariable)});
  // Presses of the push-button inputs, pulses that the host ends itself: real-time runs only
  // (a simulation's plant clock does not run with the pulses' one).
  momentary.emplace(*catalog, *watcher);
  if (!plan.simulating) commands->momentary = &*momentary;
  commands->labels = &*labels;
  web::ExtraRoutes historyRoutes;
  if (history) {
    commands->history = [this](std::string_view name, const std::vector<std::string>& args) {
      return history->command(name, args, HostCommands::kConsole);
    };
    historyRoutes = [this](const std::string& method, const std::string& path,
                           const std::map<std::string, std::string>& query, const std::string& client) {
      history::RouteReply r = history->route(method, path, query, client);
      return web::ExtraReply{r.status, std::move(r.contentType), std::move(r.body)};
    };
  }
  if (web)
    web->attach(*catalog, *watcher, [this] { return commands->logRecords(); }, {std::string(kClockVariable)}, &*labels,
                commands->momentary, [this](const std::string& line) { console.info(line); }, historyRoutes);
  for (const auto& [when, command] : plan.at) schedule.add(when, command);
  if (plan.simulating)
    simulation = std::make_unique<Simulation>(api(), *catalog, *watcher, *clock, startUtcMs, [this](int64_t plantSecond) {
      schedule.tick(plantSecond, [this](const std::string& line) { runCommand(line); });
    });
}

void RunParts::runCommand(const std::string& line) {
  std::lock_guard lock(commandMutex_);
  const Reply reply = interpreter->execute(line);
  if (history) history->audit().consoleReply(HostCommands::kConsole, line, reply.ok, reply.text);
  printReply(console, reply);
  for (const std::string& note : commands->takeNotes()) console.info("note: " + note);
}

void RunParts::finishFiles() {
  for (const std::string& failure :
       files.finish(*runs, kSupplyOutputs.front(), plan.svgFromMs, plan.svgToMs))
    console.error("orvante-host: " + failure);
  if (watcher->mismatchedBuffers() != 0)
    console.error("orvante-host: " + std::to_string(watcher->mismatchedBuffers()) +
                  " trace buffers did not match the traced variables (last: " + watcher->lastMismatch() + ")");
}

int RunParts::exitStatus(int runStatus) const {
  return runStatus == 0 && !files.written() ? kExitFailure : runStatus;
}

}  // namespace host
