// The plant as the API and the page see it, in JSON: the state (values, mode, countdown,
// forces, schedule), variables, supply runs and log messages. Pure functions of the data they
// are given; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/module/output_labels.h"
#include "host/module/log_reader.h"
#include "host/module/variable_catalog.h"
#include "host/trace/live_values.h"
#include "host/trace/supply_runs.h"

namespace host::web {

// The plant's facts that the page shows (application/orvante_plant.h): the supply outputs, the
// lamps, the modes, the manual request, the run's variables and the manual run's length.
nlohmann::json plantFactsJson();

// Traced for the page, besides what the console watches.
extern const std::vector<std::string> kShownVariables;
extern const std::vector<std::string> kSupplyOutputNames;

// A link the program depends on, for the page: up, or down since when and why.
struct LinkState {
  std::string name;         // "remote I/O 10.0.0.7:502"
  bool up = false;
  int64_t sinceUtcMs = 0;   // when it went up or down
  std::string why;          // while down
};

struct StateInputs {
  const VariableCatalog* catalog = nullptr;
  LiveValues::Snapshot live;
  std::map<uint32_t, Value> forces;
  std::vector<uint32_t> watched;
  uint64_t runsVersion = 0;
  bool writeNeedsToken = false;
  const OutputLabels* labels = nullptr;  // what the outputs drive
  int64_t heartbeatMs = 0;               // how often the event stream repeats an unchanged state
  std::vector<LinkState> links;          // the links the program depends on (the remote I/O device)
  bool history = false;                  // the host keeps a history (its alarms, audit and trends)
};

// The whole state. `tick`, `plantMs` and `plantTime` change with every buffer; the rest only
// when something the page shows changes (stateKey() leaves those three out).
nlohmann::json stateJson(const StateInputs& in);
std::string stateKey(const nlohmann::json& state);

nlohmann::json variableJson(const Variable& v, const std::optional<Value>& value, const std::optional<Value>& forced);

// Runs with their start, end and length on the plant clock.
nlohmann::json runsJson(const std::vector<SupplyRun>& runs, int64_t nowPlantMs);

// A log message of the module's rings, with its plant-clock time of day.
nlohmann::json logJson(const LogRecord& record);

}  // namespace host::web
