// Start-up checks of the options (see start_plan.h). Main thread only.
#include "host/app/start_plan.h"

#include <cstdlib>
#include <tuple>

#include "application/orvante_plant.h"
#include "host/console/command_interpreter.h"
#include "host/console/log_printer.h"
#include "host/service/installed_layout.h"
#include "host/service/realtime.h"
#include "host/service/state_directory.h"
#include "host/trace/trace_watcher.h"

namespace host {

namespace fs = std::filesystem;

// Must stay above kDefaultWatch: objects in one source file are initialized in the order of their
// definition, and the lambda below copies this vector. It must not be empty either, since
// RunParts::finishFiles takes its front().
const std::vector<std::string> kSupplyOutputs(orvante::plant::kSupplyOutputs.begin(),
                                              orvante::plant::kSupplyOutputs.end());
const std::vector<std::string> kDefaultWatch = [] {
  std::vector<std::string> names = kSupplyOutputs;
  names.insert(names.end(), orvante::plant::kModes.begin(), orvante::plant::kModes.end());
  return names;
}();

// Fills a local plan check by check and hands it over only when every check has passed; the first
// bad option drops it and leaves its message in *error. Names are left to checkNames, which needs
// the catalog.
std::optional<StartPlan> checkOptions(const Options& o, std::string* error) {
  StartPlan plan;
  auto refuse = [&](std::string message) -> std::optional<StartPlan> {
    *error = std::move(message);
    return std::nullopt;
  };
  plan.simulating = !o.simulate.empty();
  // The assignment stores the parsed duration and tests whether there is one, not whether it is
  // zero. A zero length therefore passes here and needs the check that follows.
  if (plan.simulating && !(plan.simulateMs = parseDurationMs(o.simulate)))
    return refuse("--simulate: '" + quoteInput(o.simulate) + "' is not a duration (e.g. 1d, 24h, 90m, 3600s)");
  if (plan.simulating && *plan.simulateMs == 0) return refuse("--simulate: the duration must be longer than 0");
  if (!o.duration.empty() && plan.simulating)
    return refuse("--duration is the length of a real-time run; a simulation runs for the length given to --simulate");
  if (!o.duration.empty() && !(plan.durationMs = parseDurationMs(o.duration)))
    return refuse("--duration: '" + quoteInput(o.duration) + "' is not a duration (e.g. 90s, 5m)");
  // Midnight parses to 0 and still counts as given; only an empty option leaves startTime unset,
  // which makes RunParts::makeWatcher choose the clock's start itself.
  if (!o.startTime.empty() && !(plan.startTime = parseTimeOfDay(o.startTime)))
    return refuse("--start-time: '" + quoteInput(o.startTime) + "' is not a time of day HH:MM:SS");
  // The tuples hold pointers, so the loop writes straight into the plan. Seconds of the day become
  // milliseconds: 06:30 parses to 23400 and is stored as 23400000.
  for (auto [name, text, out] : {std::tuple{"--svg-from", &o.svgFrom, &plan.svgFromMs}, std::tuple{"--svg-to", &o.svgTo, &plan.svgToMs}}) {
    if (text->empty()) continue;
    std::optional<int32_t> when = parseTimeOfDay(*text);
    if (!when) return refuse(std::string(name) + ": '" + quoteInput(*text) + "' is not a time of day HH:MM");
    if (o.svg.empty()) return refuse(std::string(name) + " chooses the window of the --svg chart; give --svg too");
    *out = int64_t{*when} * 1000;
  }
  if (std::optional<uint32_t> level = logLevelFromName(o.logLevel)) plan.logLevel = *level;
  else return refuse("--log-level: '" + quoteInput(o.logLevel) + "' is not a level (critical, warning, info or debug)");
  // The empty text needs its own test, because a search for a wrong character finds none in it.
  if (o.plcId.empty() || o.plcId.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return refuse("--plc-id: '" + quoteInput(o.plcId) + "' is not hexadecimal");
  if (o.plcId.size() % 2 != 0)
    return refuse("--plc-id: '" + quoteInput(o.plcId) + "' has an odd number of hex digits (two per byte)");
  const std::optional<int64_t> stopBound = parseDurationMs(o.service.stopTimeout);
  if (!stopBound || *stopBound <= 0)
    return refuse("--stop-timeout: '" + quoteInput(o.service.stopTimeout) + "' is not a duration (e.g. 10s)");
  plan.stopBoundMs = *stopBound;
  if (std::string bad = service::checkRealTimeOptions(o.service.realTime); !bad.empty()) return refuse(bad);
  if (plan.simulating && o.service.realTime.any())
    return refuse("--realtime and --cpu place the cycle thread of a real-time run; a simulation has none");

  // Paths are fixed before the host changes into the state directory.
  std::error_code ec;
  plan.modulePath = fs::absolute(o.module, ec);
  // Without --variables the file is derived from modulePath, so that path has to be made absolute
  // first.
  plan.variablesPath = o.variables.empty() ? service::variablesFileFor(plan.modulePath) : fs::absolute(o.variables, ec);
  plan.vcdPath = o.vcd.empty() ? fs::path() : fs::absolute(o.vcd, ec);
  plan.svgPath = o.svg.empty() ? fs::path() : fs::absolute(o.svg, ec);
  const service::StateDirectory chosen = service::chooseStateDirectory(o.stateDir, [](const char* name) { return std::getenv(name); });
  plan.stateDir = chosen.path;
  plan.stateDirIsDefault = chosen.isDefault;
  return plan;
}

// The plan keeps pointers to the catalog's variables, so the catalog must outlive it and stay in
// place. RunParts moves the catalog into its member before calling this.
bool checkNames(const Options& o, const VariableCatalog& catalog, StartPlan& plan, std::string* error) {
  auto refuse = [&](std::string message) {
    *error = std::move(message);
    return false;
  };
  // The default names go through the same lookup, so a variables file that lacks one is refused
  // even when --watch is not given.
  for (const std::string& name : o.watch.empty() ? kDefaultWatch : o.watch) {
    const Variable* v = catalog.find(name);
    if (!v) return refuse("--watch: unknown variable '" + quoteInput(name) + "'");
    plan.watchList.push_back(v);
  }
  for (const std::string& f : o.forces) {
    const std::size_t eq = f.find('=');
    // The first '=' splits the text: A=B=C names A with the value B=C. Without any '=' the pointer
    // stays null and the same refusal covers it.
    const Variable* v = eq == std::string::npos ? nullptr : catalog.find(f.substr(0, eq));
    if (!v) return refuse("--force: expected NAME=VALUE with a known NAME, got '" + quoteInput(f) + "'");
    if (upperCase(v->name) == kClockVariable) return refuse("--force: " + std::string(kClockVariable) + " is fed by the host; use --start-time");
    ParsedValue parsed = parseValue(v->type, f.substr(eq + 1));
    if (!parsed.value) return refuse("--force " + quoteInput(f) + ": " + parsed.error);
    plan.forces.emplace_back(v, *parsed.value);
  }
  // This interpreter has no commands to act on and is used only for check();
  // RunParts::makeCommands builds the one that executes, with the same clock variable.
  CommandInterpreter checker(catalog, {std::string(kClockVariable)});
  for (const std::string& a : o.at) {
    const std::size_t space = a.find(' ');
    std::optional<int32_t> when = space == std::string::npos ? std::nullopt : parseTimeOfDay(a.substr(0, space));
    if (!when) return refuse("--at: expected 'HH:MM:SS COMMAND', got '" + quoteInput(a) + "'");
    const std::string command = a.substr(space + 1);
    // Checked now so that a mistyped command is refused at the start, not when its time comes
    // during the run.
    Reply r = checker.check(command);
    if (!r.ok) return refuse("--at '" + quoteInput(a) + "': " + r.text);
    // The order of the options is kept, and Schedule::tick runs commands due at the same second in
    // that order.
    plan.at.emplace_back(*when, command);
  }
  return true;
}

}  // namespace host
