// The JSON views of the plant (see plant_view.h).
#include "host/web/plant_view.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "application/orvante_plant.h"
#include "host/trace/trace_watcher.h"

namespace host::web {
namespace {

using orvante::plant::kSchedule;
using orvante::plant::kStartupDelaySeconds;
using orvante::plant::ScheduleSlot;

using orvante::plant::kStartupElapsed;

// Empty in two cases: the catalog does not know the name, or the snapshot holds no value for it.
std::optional<Value> valueOf(const LiveValues::Snapshot& s, const VariableCatalog& catalog, std::string_view name) {
  const Variable* v = catalog.find(name);
  if (!v) return std::nullopt;
  auto it = s.values.find(v->index);
  if (it == s.values.end()) return std::nullopt;
  return it->second;
}

// Keeps "no value" apart from FALSE, which stateJson() needs to tell an unknown mode from the
// start-up phase.
std::optional<bool> boolOf(const LiveValues::Snapshot& s, const VariableCatalog& catalog, std::string_view name) {
  std::optional<Value> v = valueOf(s, catalog, name);
  if (!v) return std::nullopt;
  return v->bytes[0] != 0;
}

// Splits seconds since midnight: 49530 gives 49530 / 3600 = 13, 825 % 60 = 45 and 49530 % 60 = 30,
// so "13:45:30".
std::string hhmmss(int32_t secondOfDay) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
  return buf;
}

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

const std::vector<std::string> kSupplyOutputNames(orvante::plant::kSupplyOutputs.begin(),
                                                  orvante::plant::kSupplyOutputs.end());
// The names that WebFrontEnd::attach() asks the watcher to trace. kStartupElapsed has to be among
// them although stateJson() leaves it out of "values", because the start-up countdown is computed
// from it.
const std::vector<std::string> kShownVariables = [] {
  namespace plant = orvante::plant;
  std::vector<std::string> names(plant::kSupplyOutputs.begin(), plant::kSupplyOutputs.end());
  names.insert(names.end(), plant::kLamps.begin(), plant::kLamps.end());
  names.insert(names.end(), plant::kModes.begin(), plant::kModes.end());
  for (std::string_view n : {plant::kManualRequest, plant::kSupplyCycle, plant::kSupplyRun, plant::kRunsLeft,
                             plant::kRunDuration, plant::kStartupElapsed})
    names.emplace_back(n);
  return names;
}();

// nlohmann::json turns a braced list into an object when each element is a pair that begins with a
// string. An entry of another shape would silently turn the whole list into an array.
nlohmann::json plantFactsJson() {
  namespace plant = orvante::plant;
  return {{"outputs", plant::kSupplyOutputs},
          {"lamps", plant::kLamps},
          {"modes", {{"auto", plant::kAutoMode}, {"armed", plant::kAutoArmed}, {"manual", plant::kManualMode}}},
          {"manualRequest", plant::kManualRequest},
          {"manualRunSeconds", plant::kManualRunSeconds},
          {"supplyCycle", plant::kSupplyCycle},
          {"runsLeft", plant::kRunsLeft},
          {"runDuration", plant::kRunDuration}};
}

// Builds the state from copies gathered beforehand, except for the catalog and the labels, which
// are pointers. The catalog must not be null; the labels may be. Both the /api/state route and the
// publisher's event stream use this, so a field added here reaches both.
nlohmann::json stateJson(const StateInputs& in) {
  const VariableCatalog& catalog = *in.catalog;
  const LiveValues::Snapshot& s = in.live;
  nlohmann::json j;
  j["tick"] = s.tick;
  j["plantMs"] = s.plantMs;
  // While the snapshot's version is 0, the time and date are empty strings and nextSlot below is
  // null. plantMs and secondOfDay are filled in regardless, so a reader should not take them alone
  // as a sign that data has come.
  j["plantTime"] = s.version == 0 ? "" : formatTimeOfDayMs(s.plantMs);
  j["plantDate"] = s.version == 0 ? "" : formatDateTimeMs(s.plantMs).substr(0, 10);

  // Values that change in every scan are left out: they would make every buffer an event.
  nlohmann::json values = nlohmann::json::object();
  for (const auto& [index, value] : s.values) {
    const Variable& v = catalog.at(index);
    if (v.name == kCycleTimeCarrier || v.name == kStartupElapsed) continue;
    values[v.name] = formatValue(v.type, value);
  }
  j["values"] = std::move(values);

  const std::optional<bool> manual = boolOf(s, catalog, orvante::plant::kManualMode);
  const std::optional<bool> automatic = boolOf(s, catalog, orvante::plant::kAutoMode);
  // Both modes must have a value before one is named. Manual is tested first and wins if both are
  // TRUE; "startup" means that both are known and FALSE.
  if (!manual || !automatic) {
    j["mode"] = "unknown";
  } else if (*manual) {
    j["mode"] = "manual";
  } else if (*automatic) {
    j["mode"] = "automatic";
  } else {
    j["mode"] = "startup";
    // Without a traced elapsed time the mode is still "startup", but the startupLeftSeconds key is
    // absent.
    if (std::optional<Value> et = valueOf(s, catalog, kStartupElapsed)) {
      const TimeValue t = timeOf(*et);
      const int64_t elapsedMs = int64_t{t.seconds} * 1000 + t.nanoseconds / 1'000'000;
      // The difference is held at 0 once the elapsed time exceeds the delay, so the countdown
      // cannot go negative.
      const int64_t leftMs = std::max<int64_t>(0, int64_t{kStartupDelaySeconds} * 1000 - elapsedMs);
      // Rounds up to whole seconds: 1500 ms left gives 2499 / 1000 = 2, 1 ms gives 1, and only 0
      // ms gives 0. The countdown thus changes once a second rather than with every buffer, which
      // keeps stateKey() steady in between.
      j["startupLeftSeconds"] = (leftMs + 999) / 1000;
    }
  }

  nlohmann::json forces = nlohmann::json::array();
  for (const auto& [index, value] : in.forces) {
    const Variable& v = catalog.at(index);
    forces.push_back({{"name", v.name}, {"value", formatValue(v.type, value)}});
  }
  j["forces"] = std::move(forces);
  nlohmann::json watched = nlohmann::json::array();
  for (uint32_t index : in.watched) watched.push_back(catalog.at(index).name);
  j["watched"] = std::move(watched);

  // The remainder in C++ keeps the sign of the dividend, so a day is added and the remainder taken
  // again. For plantMs -1000 the steps give -1, then 86399, the last second of the previous day.
  const int32_t secondOfDay = static_cast<int32_t>(((s.plantMs / 1000) % 86'400 + 86'400) % 86'400);
  nlohmann::json schedule = nlohmann::json::array();
  std::optional<int> next;
  for (const ScheduleSlot& slot : kSchedule) {
    schedule.push_back({{"slot", slot.number}, {"time", hhmmss(slot.secondOfDay)}, {"secondOfDay", slot.secondOfDay},
                        {"runSeconds", slot.runSeconds}});
    // A slot passes once the time of day is past its time.
    if (!next && secondOfDay <= slot.secondOfDay) next = slot.number;
  }
  j["schedule"] = std::move(schedule);
  j["nextSlot"] = next && s.version != 0 ? nlohmann::json(*next) : nlohmann::json(nullptr);
  j["secondOfDay"] = secondOfDay;
  j["runsVersion"] = in.runsVersion;
  j["writeNeedsToken"] = in.writeNeedsToken;
  nlohmann::json labels = nlohmann::json::object();
  if (in.labels) {
    for (const auto& [name, label] : in.labels->all()) labels[name] = label;
  }
  j["labels"] = std::move(labels);
  j["heartbeatMs"] = in.heartbeatMs;
  nlohmann::json links = nlohmann::json::array();
  for (const LinkState& l : in.links)
    links.push_back({{"name", l.name}, {"up", l.up}, {"sinceUtcMs", l.sinceUtcMs}, {"why", l.why}});
  j["links"] = std::move(links);
  j["history"] = in.history;
  j["outputs"] = kSupplyOutputNames;
  return j;
}

// The publisher compares this text with the previous one to decide whether an event is due before
// the heartbeat. The fields that move with the clock are erased from a copy, secondOfDay among
// them; any new field of that kind must be erased too, or nearly every buffer becomes an event.
// nlohmann::json objects keep their keys sorted by default, so equal states give equal text.
// runsVersion stays in, which lets the start or end of a run trigger an event.
std::string stateKey(const nlohmann::json& state) {
  nlohmann::json key = state;
  key.erase("tick");
  key.erase("plantMs");
  key.erase("plantTime");
  key.erase("secondOfDay");
  return key.dump();
}

// A missing value and a missing force are both written as null, so the keys are present in either
// case. The values are text in the format of the variable's type, not JSON numbers or booleans.
nlohmann::json variableJson(const Variable& v, const std::optional<Value>& value, const std::optional<Value>& forced) {
  nlohmann::json j{{"name", v.name}, {"index", v.index}, {"type", std::string(typeName(v.type))}};
  j["value"] = value ? nlohmann::json(formatValue(v.type, *value)) : nlohmann::json(nullptr);
  j["forced"] = forced ? nlohmann::json(formatValue(v.type, *forced)) : nlohmann::json(nullptr);
  return j;
}

nlohmann::json runsJson(const std::vector<SupplyRun>& runs, int64_t nowPlantMs) {
  nlohmann::json list = nlohmann::json::array();
  for (const SupplyRun& r : runs) {
    nlohmann::json j{{"output", r.output}, {"startMs", r.startPlantMs}, {"start", formatTimeOfDayMs(r.startPlantMs)},
                     {"startTick", r.startTick}, {"manual", r.manual}, {"forced", r.forced}};
    if (r.endPlantMs) {
      j["endMs"] = *r.endPlantMs;
      j["end"] = formatTimeOfDayMs(*r.endPlantMs);
      j["seconds"] = static_cast<double>(*r.endPlantMs - r.startPlantMs) / 1000.0;
    } else {
      j["endMs"] = nullptr;
      j["end"] = nullptr;
      // A run still on is measured up to nowPlantMs: started at 10000 with now at 12500, it gives
      // 2.5. The /api/runs handler takes its snapshot before it reads the runs, so a run may have
      // started after that time; the clamp then shows 0 instead of a negative length.
      j["seconds"] = static_cast<double>(std::max<int64_t>(0, nowPlantMs - r.startPlantMs)) / 1000.0;
    }
    list.push_back(std::move(j));
  }
  return list;
}

nlohmann::json logJson(const LogRecord& r) {
  return {{"level", std::string(logLevelName(r.level))}, {"levelNumber", r.level}, {"time", formatTimeOfDayMs(r.plantMs)},
          {"tick", r.tick},  {"number", r.id}, {"text", r.text}};
}

}  // namespace host::web
