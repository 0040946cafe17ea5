// orvante-host: loads liborvante.so with dlopen, runs the program in real time or on a virtual
// clock, feeds the plant clock, watches, forces and logs, and writes trace files. This file is
// the order of the start: options, checks, module, watcher and its sinks, then one of the two
// runs in app/ (realtime_run.cpp, simulation_run.cpp).
// Threads of a real-time run: main (start, wait, stop), the runtime's cycle thread, the debug
// thread (TraceWatcher::collect), the clock feed, the log printer, the Python thread when the
// module has the bridge, and the command reader (standard input). A simulation runs on main.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/app/exit_status.h"
#include "host/app/host_commands.h"
#include "host/app/options.h"
#include "host/app/schedule.h"
#include "host/app/session.h"
#include "host/app/start_plan.h"
#include "host/app/stop_request.h"
#include "host/clock/clock_feed.h"
#include "host/console/command_interpreter.h"
#include "host/console/console.h"
#include "host/console/log_printer.h"
#include "host/module/output_labels.h"
#include "host/console/watch_printer.h"
#include "host/history/history_export.h"
#include "host/history/history_room.h"
#include "host/module/module_api.h"
#include "host/module/module_file.h"
#include "host/module/variable_catalog.h"
#include "host/orvante_plc_id.h"
#include "host/service/installed_layout.h"
#include "host/service/state_directory.h"
#include "host/service/stop_control.h"
#include "host/simulation/simulation.h"
#include "host/trace/gtkw_file.h"
#include "host/trace/momentary_command.h"
#include "host/trace/supply_runs.h"
#include "host/trace/svg_chart.h"
#include "host/trace/trace_watcher.h"
#include "host/trace/vcd_writer.h"

namespace fs = std::filesystem;
using namespace host;

namespace {

void printReply(Console& console, const Reply& reply) {
  if (reply.text.empty()) return;
  if (reply.ok) console.info(reply.text);
  else console.error(reply.text);
}

int fail(Console& console, const std::string& message, int code) {
  console.error("orvante-host: " + message);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // An installed host loads the library installed beside it; a build tree, the one built there.
  o.module = service::installedModule().value_or(ORVANTE_DEFAULT_MODULE).string();
  o.plcId = ORVANTE_BUILD_PLC_ID;
  CLI::App app{"orvante-host: runs the ORVANTE water-supply program of liborvante.so, in real time or simulated"};
  addOptions(app, o);
  app.footer(exitStatusHelp());
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : kExitUsage;
  }
  // An option that only tunes another one is refused alone rather than silently ignored.
  if (app.count("--modbus-io-poll") != 0 && app.count("--modbus-io") == 0) {
    std::cerr << "orvante-host: --modbus-io-poll sets how often the remote I/O of --modbus-io is read; give --modbus-io too\n";
    return kExitUsage;
  }
  // --add-user NAME ROLE: adds a web user to --http-users FILE and prints its token; nothing runs.
  if (!o.web.addUser.empty()) return web::addWebUser(o.web, std::cout, std::cerr);
  const WatchFormat format = o.format == "csv" ? WatchFormat::Csv : o.format == "json" ? WatchFormat::Json : WatchFormat::Text;
  Console console(std::cout, std::cerr, format);

  // Everything the command line names is checked before anything runs: the options first, then
  // the module's file, then the names against the variables file, and only then dlopen.
  std::string error;
  std::optional<StartPlan> checked = checkOptions(o, &error);
  if (!checked) return fail(console, error, kExitUsage);
  StartPlan& plan = *checked;
  // --history-export reads the state directory's history.db and leaves: nothing else starts.
  if (!o.history.exportFile.empty()) {
    std::string summary;
    if (!history::exportHistory(plan.stateDir, o.history, &summary, &error)) return fail(console, "--history-export: " + error, 1);
    console.info("orvante-host: " + summary);
    return 0;
  }
  // The web page: its address and token are checked before anything runs.
  std::unique_ptr<web::WebFrontEnd> webPage = web::WebFrontEnd::prepare(o.web, &error);
  if (!error.empty()) return fail(console, error, kExitUsage);
  if (webPage && plan.simulating) return fail(console, "--http serves a real-time run, not --simulate", kExitUsage);
  // From here on a stop signal or a broken standard output ends the run, within the bound.
  service::StopControl stopControl(stopFlag(), std::chrono::milliseconds(plan.stopBoundMs));
  if (std::optional<std::string> problem = moduleFileProblem(plan.modulePath))
    return fail(console, "--module: cannot load the module: " + *problem, kExitUsage);
  std::optional<VariableCatalog> catalog = VariableCatalog::load(plan.variablesPath, &error);
  if (!catalog && o.variables.empty() && !fs::exists(plan.variablesPath))
    return fail(console, "the module's variables file " + plan.variablesPath.string() +
                             " is missing (a module copied without it?): name it with --variables FILE", kExitUsage);
  if (!catalog) return fail(console, "--variables: " + error, kExitUsage);
  if (!checkNames(o, *catalog, plan, &error)) return fail(console, error, kExitUsage);
  // What the outputs drive: the defaults, or the --labels file's.
  std::optional<OutputLabels> labels = o.labels.empty() ? OutputLabels() : OutputLabels::load(o.labels, *catalog, &error);
  if (!labels) return fail(console, "--labels: " + error, kExitUsage);
  std::optional<LoadedModule> module = LoadedModule::open(plan.modulePath, &error);
  if (!module) return fail(console, "--module: " + error, kExitUsage);
  const ModuleApi& api = module->api();
  if (std::string lacks = module->missing(plan.simulating ? LoadedModule::kSimulationNames : LoadedModule::kRealTimeNames);
      !lacks.empty())
    return fail(console, "--module: " + plan.modulePath.string() + " lacks " + lacks, kExitUsage);
  const bool haveLogs = module->missing(LoadedModule::kLogNames).empty();

  // Modbus: the maps and the options are checked before anything runs.
  std::unique_ptr<modbus::ModbusHost> modbusHost = modbus::ModbusHost::prepare(o.modbus, *catalog, plan.simulating, &error);
  if (!modbusHost && !error.empty()) return fail(console, error, kExitUsage);
  if (modbusHost && modbusHost->printOnly()) {
    std::cout << modbusHost->formatMaps() << std::flush;
    return 0;
  }

  std::unique_ptr<sparkplug::SparkplugHost> sparkplugHost = sparkplug::SparkplugHost::prepare(o.sparkplug, *catalog, plan.simulating, &error);
  if (!sparkplugHost && !error.empty()) return fail(console, error, 2);

  // The retain files live in the current directory of the process.
  std::error_code ec;
  // Held for the whole run: a second host on the same directory is refused.
  service::StateLock stateLock;
  if (!plan.simulating) {
    if (plan.stateDirIsDefault) {
      const service::Environment environment = [](const char* name) { return std::getenv(name); };
      for (const std::string& note : service::moveOldRetainFiles(service::oldDefaultStateDirectory(environment), plan.stateDir))
        console.info("orvante-host: " + note);
    }
    service::createStateDirectory(plan.stateDir, ec);
    if (ec || !fs::is_directory(plan.stateDir)) {
      // The cause: what stands at the path (or at one of its parents), or the system's reason.
      std::string cause = ec ? ec.message() : "it is not a directory";
      for (fs::path p = plan.stateDir; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
        std::error_code statError;
        const fs::file_status st = fs::status(p, statError);
        if (fs::exists(st) && !fs::is_directory(st)) {
          cause = p.string() + (p == plan.stateDir ? " is" : ", a part of it, is") + " a file, not a directory";
          break;
        }
      }
      return fail(console, "--state-dir: cannot create the state directory " + plan.stateDir.string() + ": " + cause,
                  kExitFailure);
    }
    if (!stateLock.acquire(plan.stateDir, &error)) return fail(console, error, kExitFailure);
    if (!stateLock.warning().empty()) console.error("orvante-host: " + stateLock.warning());
    fs::current_path(plan.stateDir, ec);
    if (ec) return fail(console, "cannot change into " + plan.stateDir.string() + ": " + ec.message(), kExitFailure);
  }
  // Must stay valid while the module runs.
  static std::string plcId;
  plcId = o.plcId;
  *api.PLC_ID = plcId.data();

  const int64_t startUtcMs = plan.simulating ? systemUtcMs() / 1000 * 1000 : systemUtcMs();
  // A simulation starts at midnight unless told otherwise, so a whole day shows every slot.
  const PlantClock clock = plan.startTime ? PlantClock::startingAt(*plan.startTime, startUtcMs)
                           : plan.simulating ? PlantClock::startingAt(0, startUtcMs)
                                             : PlantClock::localTime();

  TraceWatcher watcher(*catalog, clock);
  WatchPrinter printer(console, o.quiet);
  watcher.addSink(&printer);
  SupplyRunTable runs(kSupplyOutputs);
  watcher.addSink(&runs);
  // Every output file is opened before the run, so that one that cannot be written ends the host
  // at once instead of after a whole simulation; they are filled at the end (finishFiles).
  std::ofstream vcdFile, gtkwFile, svgFile;
  for (auto [stream, path, option] : {std::tuple{&vcdFile, plan.vcdPath, "--vcd"},
                                      std::tuple{&gtkwFile, plan.vcdPath.empty() ? fs::path() : gtkwPathFor(plan.vcdPath), "--vcd"},
                                      std::tuple{&svgFile, plan.svgPath, "--svg"}}) {
    if (path.empty()) continue;
    stream->open(path, std::ios::binary | std::ios::trunc);
    if (!*stream) return fail(console, std::string(option) + ": cannot write " + path.string() + ": " + std::strerror(errno), kExitFailure);
  }
  bool filesWritten = true;  // false once an output file failed: the run then cannot end with 0
  std::unique_ptr<VcdWriter> vcd;
  if (!plan.vcdPath.empty()) {
    vcd = std::make_unique<VcdWriter>(vcdFile, plan.watchList, clock.plantMs(startUtcMs));
    watcher.addSink(vcd.get());
  }
  std::unique_ptr<SvgChart> svg;
  if (!plan.svgPath.empty()) {
    svg = std::make_unique<SvgChart>(plan.watchList);
    watcher.addSink(svg.get());
  }
  for (const std::string& name : kSupplyOutputs) {
    if (const Variable* v = catalog->find(name)) watcher.trace(v->index);
  }
  if (modbusHost) modbusHost->attach(watcher);
  if (sparkplugHost) sparkplugHost->attach(watcher);
  std::unique_ptr<Simulation> simulation;
  // The plant's history, alarms and audit in <state dir>/history.db. A simulation keeps one only
  // in a state directory named by --state-dir: simulated days never mix with the plant's own.
  std::unique_ptr<history::HistoryRoom> historyRoom;
  if (!o.history.off && !(plan.simulating && plan.stateDirIsDefault)) {
    if (plan.simulating) fs::create_directories(plan.stateDir, ec);
    history::HistorySetup setup{o.history, plan.stateDir, plan.simulating, static_cast<int64_t>(*api.tickTime / 1'000'000), kSupplyOutputs,
                                // The writer thread's: a simulation's log stamps are wall clock, so its
                                // messages take the virtual time of their cycle (as Simulation counts it).
                                [&, simulating = plan.simulating, periodNs = *api.tickTime](uint32_t tick, int64_t utcMs) {
                                  return clock.plantMs(simulating ? startUtcMs + static_cast<int64_t>(tick * periodNs / 1'000'000) : utcMs);
                                },
                                [&] { return std::pair{clock.plantMs(systemUtcMs()), systemUtcMs()}; }};
    std::string note;
    historyRoom = history::HistoryRoom::open(std::move(setup), *catalog, &note, &error);
    // A history that cannot be opened (a read-only or full state directory) costs the plant
    // its history, not its program: the host says so and runs without it.
    if (!historyRoom) console.error("orvante-host: warning: history: " + error + "; running without a history");
    if (!note.empty()) console.info("orvante-host: " + note);
    if (historyRoom) {
      historyRoom->attach(watcher, haveLogs ? &api : nullptr);
      historyRoom->start();
      // The remote I/O link's outages are an alarm of their own.
      if (modbusHost)
        modbusHost->onIoLinkChange = [room = historyRoom.get()](bool up, const std::string& why) {
          room->alarms().setCondition("IO_LINK_DOWN", !up, why);
        };
      // The Modbus server's alarm entries: the states, and acknowledgements as the console's `ack`.
      if (modbusHost) {
        modbusHost->alarmStates = [room = historyRoom.get()] { return room->alarms().list(); };
        modbusHost->acknowledgeAlarm = [room = historyRoom.get()](std::string_view alarm, std::string_view who) {
          std::string reply;
          return room->ackCommand(alarm, who, &reply);
        };
      }
    }
  }
  {
    std::vector<uint32_t> indices;
    for (const Variable* v : plan.watchList) indices.push_back(v->index);
    watcher.watch(indices);
  }
  for (const auto& [v, value] : plan.forces) watcher.force(v->index, value, "command line");

  auto plantTimeOfLog = [&](uint32_t tick, int64_t utcMs) {
    return clock.plantMs(simulation ? simulation->utcMsOfTick(tick) : utcMs);
  };
  LogPrinter logs(api, console, plantTimeOfLog);
  logs.setMaxLevel(plan.logLevel);
  std::function<Value(uint32_t)> peek;
  if (plan.simulating) peek = [&](uint32_t index) { return simulation->read(index); };
  HostCommands commands(api, *catalog, watcher, logs, vcd.get(), haveLogs, peek);
  CommandInterpreter interpreter(*catalog, commands, {std::string(kClockVariable)});
  // Presses of the push-button inputs, pulses that the host ends itself: real-time runs only
  // (a simulation's plant clock does not run with the pulses' one).
  MomentaryCommands momentary(*catalog, watcher);
  if (!plan.simulating) commands.momentary = &momentary;
  commands.labels = &*labels;
  web::ExtraRoutes historyRoutes;
  if (historyRoom) {
    commands.history = [&](std::string_view name, const std::vector<std::string>& args) {
      return historyRoom->command(name, args, HostCommands::kConsole);
    };
    historyRoutes = [&](const std::string& method, const std::string& path, const std::map<std::string, std::string>& query,
                        const std::string& client) {
      history::RouteReply r = historyRoom->route(method, path, query, client);
      return web::ExtraReply{r.status, std::move(r.contentType), std::move(r.body)};
    };
  }
  if (webPage)
    webPage->attach(*catalog, watcher, [&] { return commands.logRecords(); }, {std::string(kClockVariable)}, &*labels,
                    commands.momentary, [&](const std::string& line) { console.info(line); }, historyRoutes);
  Schedule schedule;
  for (const auto& [when, command] : plan.at) schedule.add(when, command);
  // Commands come from standard input and from the schedule (clock feed thread): one at a time.
  std::mutex commandMutex;
  auto runCommand = [&](const std::string& line) {
    std::lock_guard lock(commandMutex);
    const Reply reply = interpreter.execute(line);
    if (historyRoom) historyRoom->audit().consoleReply(HostCommands::kConsole, line, reply.ok, reply.text);
    printReply(console, reply);
    for (const std::string& note : commands.takeNotes()) console.info("note: " + note);
  };

  auto finishFiles = [&] {
    if (vcd) {
      vcd->close();
      vcdFile.close();
      if (!vcdFile) {
        console.error("orvante-host: cannot write " + plan.vcdPath.string());
        filesWritten = false;
      }
      // The viewer's save file next to the dump, with a marker at each supply cycle's start
      // (the first output's runs).
      GtkwView view{plan.vcdPath, gtkwPathFor(plan.vcdPath), vcd->viewerNames(), vcd->kinds(), vcd->endTime(), {}};
      for (const SupplyRun& r : runs.runs()) {
        if (r.output == kSupplyOutputs.front()) view.markers.push_back(vcd->timeOfPlant(r.startPlantMs));
      }
      gtkwFile << gtkwSaveFile(view);
      gtkwFile.close();
      if (!gtkwFile) {
        console.error("orvante-host: cannot write " + view.saveFile.string());
        filesWritten = false;
      }
    }
    if (svg) {
      SvgWindow window{plan.svgFromMs, plan.svgToMs, {}, kSupplyOutputs.front()};
      for (const SupplyRun& r : runs.runs()) {
        if (r.endPlantMs) window.runs.push_back(ChartRun{r.output, r.startPlantMs, *r.endPlantMs});
      }
      svgFile << svg->render(window);
      svgFile.close();
      if (!svgFile) {
        console.error("orvante-host: cannot write " + plan.svgPath.string());
        filesWritten = false;
      }
    }
    if (watcher.mismatchedBuffers() != 0)
      console.error("orvante-host: " + std::to_string(watcher.mismatchedBuffers()) +
                    " trace buffers did not match the traced variables (last: " + watcher.lastMismatch() + ")");
  };

  Session session{o,    plan,     console,  api,        *catalog,    clock,      startUtcMs, watcher,
                  runs, logs,     haveLogs, schedule,   runCommand,  finishFiles, stopControl,
                  commands, modbusHost.get(), webPage.get(), sparkplugHost.get()};
  if (plan.simulating) {
    simulation = std::make_unique<Simulation>(api, *catalog, watcher, clock, startUtcMs, [&](int64_t plantSecond) {
      schedule.tick(plantSecond, runCommand);
    });
    const int status = runSimulation(session, *simulation);
    return status == 0 && !filesWritten ? kExitFailure : status;
  }
  const int status = runRealTime(session, argc, argv);
  return status == 0 && !filesWritten ? kExitFailure : status;
}
