// Everything the command line asks for, checked before anything starts: paths made absolute,
// durations and times parsed, and the watch list, forces and --at commands checked against
// the variables file. A bad option is refused with a message that names it. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/app/options.h"
#include "host/module/value_codec.h"
#include "host/module/variable_catalog.h"

namespace host {

// The default watch: the three outputs and the modes. The lamps blink while the program waits,
// so they are watched only on request (--watch, or the watch command).
extern const std::vector<std::string> kDefaultWatch;
extern const std::vector<std::string> kSupplyOutputs;

struct StartPlan {
  std::filesystem::path modulePath, variablesPath, vcdPath, svgPath, stateDir;
  bool stateDirIsDefault = false;  // not named by --state-dir: retain files of the old default move here
  int64_t stopBoundMs = 10'000;    // --stop-timeout
  bool simulating = false;
  std::optional<int64_t> simulateMs, durationMs;
  std::optional<int32_t> startTime;
  std::optional<int64_t> svgFromMs, svgToMs;  // ms of the day
  uint32_t logLevel = 3;  // the least urgent level printed (0 CRITICAL .. 3 DEBUG)
  // Filled by checkNames.
  std::vector<const Variable*> watchList;
  std::vector<std::pair<const Variable*, Value>> forces;
  std::vector<std::pair<int32_t, std::string>> at;
};

// The checks that need no variables file. Nullopt and *error when an option is wrong.
std::optional<StartPlan> checkOptions(const Options& o, std::string* error);
// The names and values of --watch, --force and --at against the catalog; false and *error
// when one is wrong.
bool checkNames(const Options& o, const VariableCatalog& catalog, StartPlan& plan, std::string* error);

}  // namespace host
