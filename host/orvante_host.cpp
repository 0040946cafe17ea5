// orvante-host: loads liborvante.so with dlopen, runs the program in real time or on a virtual
// clock, feeds the plant clock, watches, forces and logs, and writes trace files.
// Threads of a real-time run: main (start, wait, stop), the runtime's cycle thread, the debug
// thread (TraceWatcher::collect), the clock feed, the log printer, the Python thread when the
// module has the bridge, and the command reader (standard input).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/clock/clock_feed.h"
#include "host/console/command_interpreter.h"
#include "host/console/console.h"
#include "host/console/log_printer.h"
#include "host/module/module_api.h"
#include "host/orvante_plc_id.h"
#include "host/python/python_host.h"
#include "host/simulation/simulation.h"
#include "host/trace/supply_runs.h"
#include "host/trace/svg_chart.h"
#include "host/trace/trace_watcher.h"
#include "host/module/value_codec.h"
#include "host/module/variable_catalog.h"
#include "host/trace/vcd_writer.h"
#include "host/console/watch_printer.h"
#include "host/web/web_frontend.h"

namespace fs = std::filesystem;
using namespace host;

namespace {

// Set by SIGINT/SIGTERM and by the quit command; the main thread polls it.
std::atomic<bool> stopRequested{false};
extern "C" void onStopSignal(int) { stopRequested.store(true); }

const std::vector<std::string> kDefaultWatch = {"SUPPLY_OUT_1", "SUPPLY_OUT_2", "SUPPLY_OUT_3", "SUPPLY_LAMP",
                                                "STATUS_LAMP",  "AUTO_MODE",    "AUTO_ARMED",   "MANUAL_MODE"};
const std::vector<std::string> kSupplyOutputs = {"SUPPLY_OUT_1", "SUPPLY_OUT_2", "SUPPLY_OUT_3"};

struct Options {
  std::string module = ORVANTE_DEFAULT_MODULE;
  std::string variables;
  std::string plcId = ORVANTE_BUILD_PLC_ID;
  std::string stateDir;
  std::string startTime;
  std::string duration;
  std::string simulate;
  std::vector<std::string> watch;
  std::string format = "text";
  bool quiet = false;
  bool noPython = false;
  std::string vcd;
  std::string svg;
  std::vector<std::string> forces;
  std::vector<std::string> at;
};

fs::path defaultStateDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return fs::path(xdg) / "orvante";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local" / "share" / "orvante";
  return fs::current_path() / "orvante-state";
}

// A command due when the plant clock first shows its time of day.
struct ScheduledCommand {
  int32_t secondOfDay;
  std::string command;
  std::optional<int64_t> dueSecond;  // the plant second it runs at, fixed at the first tick
  bool done = false;
};

// Runs the scheduled commands whose plant second has come; called once per plant second.
class Schedule {
 public:
  void add(int32_t secondOfDay, std::string command) { items_.push_back({secondOfDay, std::move(command), {}, false}); }
  template <typename Run>
  void tick(int64_t plantSecond, Run&& run) {
    for (ScheduledCommand& c : items_) {
      if (c.done) continue;
      if (!c.dueSecond) {
        const int64_t day = plantSecond - ((plantSecond % 86'400) + 86'400) % 86'400;
        c.dueSecond = day + c.secondOfDay < plantSecond ? day + 86'400 + c.secondOfDay : day + c.secondOfDay;
      }
      if (plantSecond >= *c.dueSecond) {
        c.done = true;
        run(c.command);
      }
    }
  }

 private:
  std::vector<ScheduledCommand> items_;
};

// What the commands act on: the watcher's requests, the log rings and the stop flag.
class HostCommands : public CommandTarget {
 public:
  HostCommands(const ModuleApi& api, const VariableCatalog& catalog, TraceWatcher& watcher, LogPrinter& logs,
               VcdWriter* vcd, bool waitForValues, bool haveLogs)
      : api_(api), catalog_(catalog), watcher_(watcher), logs_(logs), vcd_(vcd), waitForValues_(waitForValues),
        haveLogs_(haveLogs) {}

  void force(const Variable& v, const Value& value) override { watcher_.force(v.index, value); }
  void release() override { watcher_.release(); }
  void watch(const std::vector<const Variable*>& vars) override {
    std::vector<uint32_t> indices;
    for (const Variable* v : vars) indices.push_back(v->index);
    watcher_.watch(indices);
    for (const Variable* v : vars) {
      if (vcd_ && !vcd_->declares(v->index)) notes_.push_back(v->name + " is not in the VCD file (its header lists the variables watched at start)");
    }
  }
  void unwatch(const std::vector<const Variable*>& vars) override {
    std::vector<uint32_t> indices;
    for (const Variable* v : vars) indices.push_back(v->index);
    watcher_.unwatch(indices);
  }
  std::vector<std::string> watched() override {
    std::vector<std::string> names;
    for (uint32_t i : watcher_.watched()) names.push_back(catalog_.at(i).name);
    return names;
  }
  std::optional<std::string> get(const Variable& v) override {
    // A simulation runs its next scan only after this command returns: nothing to wait for.
    if (!waitForValues_) return std::nullopt;
    auto future = watcher_.get(v.index);
    if (future.wait_for(std::chrono::seconds(3)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
  std::vector<std::string> logHistory() override { return haveLogs_ ? logs_.history() : std::vector<std::string>{}; }
  bool appendLog(uint32_t level, std::string_view text) override {
    return haveLogs_ && api_.LogMessage(level, text.data(), static_cast<uint32_t>(text.size())) == 1;
  }
  void quit() override { stopRequested.store(true); }
  std::vector<std::string> takeNotes() { return std::exchange(notes_, {}); }

 private:
  const ModuleApi& api_;
  const VariableCatalog& catalog_;
  TraceWatcher& watcher_;
  LogPrinter& logs_;
  VcdWriter* vcd_;
  bool waitForValues_;
  bool haveLogs_;
  std::vector<std::string> notes_;
};

void printReply(Console& console, const Reply& reply) {
  if (reply.text.empty()) return;
  if (reply.ok) console.info(reply.text);
  else console.error(reply.text);
}

// Reads commands from standard input until end of file. Detached: it may stay blocked in a read
// when the host ends, so it touches the host's objects only while `gate` says they exist.
struct CommandGate {
  std::mutex mutex;
  bool open = true;
};

int fail(Console& console, const std::string& message, int code) {
  console.error("orvante-host: " + message);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"orvante-host: runs the ORVANTE water-supply program of liborvante.so, in real time or simulated"};
  app.add_option("--module", o.module, "the module to load")->capture_default_str();
  app.add_option("--variables", o.variables, "the variables file (default: orvante-variables.csv next to the module)");
  app.add_option("--plc-id", o.plcId, "program identity (hex) that guards the retain file; default: derived from the variables file at build time")
      ->capture_default_str();
  app.add_option("--state-dir", o.stateDir, "directory of the retain files (default: $XDG_DATA_HOME/orvante or ~/.local/share/orvante)");
  app.add_option("--start-time", o.startTime, "feed CLOCK_SECONDS from this local time of day (HH:MM:SS) on, instead of the local time");
  app.add_option("--duration", o.duration, "stop after this long in real time (e.g. 90s, 5m, 1h30m)");
  app.add_option("--simulate", o.simulate, "run DURATION (e.g. 1d, 24h, 90m) on a virtual clock, as fast as possible, then print the supply runs");
  app.add_option("--watch", o.watch, "variables to watch, instead of the supply outputs, lamps and modes")->delimiter(',');
  app.add_option("--format", o.format, "watch output: text, csv or json")->check(CLI::IsMember({"text", "csv", "json"}))->capture_default_str();
  app.add_flag("--quiet", o.quiet, "do not print watch lines");
  app.add_flag("--no-python", o.noPython, "do not serve the program's Python requests");
  app.add_option("--vcd", o.vcd, "write the watched variables to this Value Change Dump file");
  app.add_option("--svg", o.svg, "draw a timing chart of the watched variables into this SVG file");
  app.add_option("--force", o.forces, "force NAME=VALUE at the start (repeatable)");
  app.add_option("--at", o.at, "run a command when the plant clock shows a time: 'HH:MM:SS COMMAND' (repeatable)");
  web::WebOptions webOptions;
  web::addWebOptions(app, webOptions);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  const WatchFormat format = o.format == "csv" ? WatchFormat::Csv : o.format == "json" ? WatchFormat::Json : WatchFormat::Text;
  Console console(std::cout, std::cerr, format);
  const bool simulating = !o.simulate.empty();

  // Paths are fixed before the host changes into the state directory.
  std::error_code ec;
  const fs::path modulePath = fs::absolute(o.module, ec);
  const fs::path variablesPath = o.variables.empty() ? modulePath.parent_path() / "orvante-variables.csv" : fs::absolute(o.variables);
  const fs::path vcdPath = o.vcd.empty() ? fs::path() : fs::absolute(o.vcd);
  const fs::path svgPath = o.svg.empty() ? fs::path() : fs::absolute(o.svg);

  std::optional<int64_t> simulateMs, durationMs;
  if (simulating && !(simulateMs = parseDurationMs(o.simulate)))
    return fail(console, "--simulate: '" + o.simulate + "' is not a duration (e.g. 1d, 24h, 90m, 3600s)", 2);
  if (!o.duration.empty() && !(durationMs = parseDurationMs(o.duration)))
    return fail(console, "--duration: '" + o.duration + "' is not a duration (e.g. 90s, 5m)", 2);
  std::optional<int32_t> startTime;
  if (!o.startTime.empty() && !(startTime = parseTimeOfDay(o.startTime)))
    return fail(console, "--start-time: '" + o.startTime + "' is not a time of day HH:MM:SS", 2);
  if (o.plcId.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return fail(console, "--plc-id: '" + o.plcId + "' is not hexadecimal", 2);

  std::string error;
  // The web page: its address and token are checked before anything runs.
  std::unique_ptr<web::WebFrontEnd> webPage = web::WebFrontEnd::prepare(webOptions, &error);
  if (!error.empty()) return fail(console, error, 2);
  if (webPage && simulating) return fail(console, "--http serves a real-time run, not --simulate", 2);
  std::optional<VariableCatalog> catalog = VariableCatalog::load(variablesPath, &error);
  if (!catalog) return fail(console, error, 1);
  std::optional<LoadedModule> module = LoadedModule::open(modulePath, &error);
  if (!module) return fail(console, error, 1);
  const ModuleApi& api = module->api();
  if (std::string lacks = module->missing(simulating ? LoadedModule::kSimulationNames : LoadedModule::kRealTimeNames);
      !lacks.empty())
    return fail(console, modulePath.string() + " lacks " + lacks, 1);
  const bool haveLogs = module->missing(LoadedModule::kLogNames).empty();

  // Everything the command line names is checked before anything runs.
  std::vector<const Variable*> watchList;
  for (const std::string& name : o.watch.empty() ? kDefaultWatch : o.watch) {
    const Variable* v = catalog->find(name);
    if (!v) return fail(console, "--watch: unknown variable '" + name + "'", 2);
    watchList.push_back(v);
  }
  std::vector<std::pair<const Variable*, Value>> initialForces;
  for (const std::string& f : o.forces) {
    const std::size_t eq = f.find('=');
    const Variable* v = eq == std::string::npos ? nullptr : catalog->find(f.substr(0, eq));
    if (!v) return fail(console, "--force: expected NAME=VALUE with a known NAME, got '" + f + "'", 2);
    if (upperCase(v->name) == kClockVariable) return fail(console, "--force: CLOCK_SECONDS is fed by the host; use --start-time", 2);
    ParsedValue parsed = parseValue(v->type, f.substr(eq + 1));
    if (!parsed.value) return fail(console, "--force " + f + ": " + parsed.error, 2);
    initialForces.emplace_back(v, *parsed.value);
  }
  Schedule schedule;
  for (const std::string& a : o.at) {
    const std::size_t space = a.find(' ');
    std::optional<int32_t> when = space == std::string::npos ? std::nullopt : parseTimeOfDay(a.substr(0, space));
    if (!when) return fail(console, "--at: expected 'HH:MM:SS COMMAND', got '" + a + "'", 2);
    schedule.add(*when, a.substr(space + 1));
  }

  // The retain files live in the current directory of the process.
  const fs::path stateDir = o.stateDir.empty() ? defaultStateDir() : fs::absolute(o.stateDir);
  if (!simulating) {
    fs::create_directories(stateDir, ec);
    if (ec || !fs::is_directory(stateDir)) return fail(console, "cannot create the state directory " + stateDir.string(), 1);
    fs::current_path(stateDir, ec);
    if (ec) return fail(console, "cannot change into " + stateDir.string() + ": " + ec.message(), 1);
  }
  // Must stay valid while the module runs.
  static std::string plcId;
  plcId = o.plcId;
  *api.PLC_ID = plcId.data();

  const int64_t startUtcMs = simulating ? systemUtcMs() / 1000 * 1000 : systemUtcMs();
  // A simulation starts at midnight unless told otherwise, so a whole day shows every slot.
  const PlantClock clock = startTime ? PlantClock::startingAt(*startTime, startUtcMs)
                           : simulating ? PlantClock::startingAt(0, startUtcMs)
                                        : PlantClock::localTime();

  TraceWatcher watcher(*catalog, clock);
  WatchPrinter printer(console, o.quiet);
  watcher.addSink(&printer);
  SupplyRunTable runs(kSupplyOutputs);
  watcher.addSink(&runs);
  std::ofstream vcdFile;
  std::unique_ptr<VcdWriter> vcd;
  if (!vcdPath.empty()) {
    vcdFile.open(vcdPath, std::ios::binary | std::ios::trunc);
    if (!vcdFile) return fail(console, "cannot write " + vcdPath.string(), 1);
    vcd = std::make_unique<VcdWriter>(vcdFile, watchList, formatDateTimeMs(clock.plantMs(startUtcMs)));
    watcher.addSink(vcd.get());
  }
  std::unique_ptr<SvgChart> svg;
  if (!svgPath.empty()) {
    svg = std::make_unique<SvgChart>();
    watcher.addSink(svg.get());
  }
  for (const std::string& name : kSupplyOutputs) {
    if (const Variable* v = catalog->find(name)) watcher.trace(v->index);
  }
  {
    std::vector<uint32_t> indices;
    for (const Variable* v : watchList) indices.push_back(v->index);
    watcher.watch(indices);
  }
  for (const auto& [v, value] : initialForces) watcher.force(v->index, value);

  std::unique_ptr<Simulation> simulation;
  auto plantTimeOfLog = [&](uint32_t tick, int64_t utcMs) {
    return clock.plantMs(simulation ? simulation->utcMsOfTick(tick) : utcMs);
  };
  LogPrinter logs(api, console, plantTimeOfLog);
  HostCommands commands(api, *catalog, watcher, logs, vcd.get(), !simulating, haveLogs);
  CommandInterpreter interpreter(*catalog, commands, {std::string(kClockVariable)});
  if (webPage) webPage->attach(*catalog, watcher, [&] { return commands.logHistory(); }, {std::string(kClockVariable)});
  // Commands come from standard input and from the schedule (clock feed thread): one at a time.
  std::mutex commandMutex;
  auto runCommand = [&](const std::string& line) {
    std::lock_guard lock(commandMutex);
    printReply(console, interpreter.execute(line));
    for (const std::string& note : commands.takeNotes()) console.info("note: " + note);
  };

  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);

  auto finishFiles = [&] {
    if (vcd) {
      vcd->close();
      vcdFile.close();
    }
    if (svg) {
      std::ofstream out(svgPath, std::ios::binary | std::ios::trunc);
      out << svg->render();
      if (!out) console.error("orvante-host: cannot write " + svgPath.string());
    }
    if (watcher.mismatchedBuffers() != 0)
      console.error("orvante-host: " + std::to_string(watcher.mismatchedBuffers()) +
                    " trace buffers did not match the traced variables (last: " + watcher.lastMismatch() + ")");
  };

  if (simulating) {
    simulation = std::make_unique<Simulation>(api, *catalog, watcher, clock, startUtcMs, [&](int64_t plantSecond) {
      schedule.tick(plantSecond, runCommand);
    });
    if (!simulation->prepare(&error)) return fail(console, error, 1);
    console.info("simulating " + o.simulate + " from " + formatDateTimeMs(clock.plantMs(startUtcMs)));
    const auto wallStart = std::chrono::steady_clock::now();
    const uint64_t scans = simulation->run(*simulateMs, stopRequested);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    if (haveLogs) logs.poll();
    finishFiles();
    char summary[160];
    std::snprintf(summary, sizeof summary, "simulated %llu scans (%s of plant time) in %.2f s",
                  static_cast<unsigned long long>(scans),
                  formatValue(IecType::TIME, valueOfTime(TimeValue{static_cast<int32_t>(scans * *api.tickTime / 1'000'000'000), 0})).c_str() + 2,
                  seconds);
    console.info(summary);
    console.info(runs.format());
    return 0;
  }

  console.info("orvante-host: module " + modulePath.string() + ", PLC_ID " + plcId + ", state " + stateDir.string());
  int exitCode = 0;
  if (api.startPLC(argc, argv) != 0) return fail(console, "startPLC failed", 1);
  api.resumeDebug();  // tracing on; the debug thread's first buffer applies the registrations
  // Before the debug thread starts, so that it comes before every watch line.
  console.info(std::string("running; plant clock ") + (startTime ? "from " + o.startTime : "local time") +
               "; commands: force, release, watch, unwatch, get, log, help, quit");
  std::thread debugThread([&] { watcher.collect(api); });
  // The embedded interpreter serves the Python blocks' requests until the runtime stops.
  std::unique_ptr<orvante::host::PythonHost> python;
  if (api.PythonIterator && !o.noPython) {
    python = std::make_unique<orvante::host::PythonHost>(api.PythonIterator);
    if (!python->started()) console.error("orvante-host: the Python interpreter could not start; Python requests stay unanswered");
  }
  if (haveLogs) logs.start();
  ClockFeed feed(clock, [&](int64_t seconds) {
    watcher.feedClock(seconds);
    schedule.tick(seconds, runCommand);
  });
  feed.start();
  if (webPage) {
    if (webPage->start(&error)) {
      console.info("web: serving " + webPage->url());
    } else {
      console.error("orvante-host: --http: " + error);
      stopRequested.store(true);
      exitCode = 1;
    }
  }

  auto gate = std::make_shared<CommandGate>();
  std::thread([gate, &runCommand] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard lock(gate->mutex);
      if (!gate->open) return;
      runCommand(line);
    }
  }).detach();

  const auto runStart = std::chrono::steady_clock::now();
  while (!stopRequested.load()) {
    if (durationMs && std::chrono::steady_clock::now() - runStart >= std::chrono::milliseconds(*durationMs)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  console.info("stopping");
  if (webPage) webPage->stop();
  {
    std::lock_guard lock(gate->mutex);
    gate->open = false;
  }
  feed.stop();
  api.stopPLC();  // the final cycle saves the retained values
  debugThread.join();
  if (python) python->join();  // PythonIterator returned null at the shutdown
  logs.stop();
  finishFiles();
  if (!runs.runs().empty()) console.info(runs.format());
  console.info("stopped");
  return exitCode;
}
