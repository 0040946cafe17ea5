// The history's trace sink (see history_recorder.h). Collecting thread.
#include "host/history/history_recorder.h"

#include <algorithm>

namespace host::history {

// Turns traced changes into history rows and tells the plant checks about modes, runs and cycles.
// Each change passes through the mode, the recorded values and then the run table, in that order.
// Other threads reach only the last values, under a mutex, and the last times, which are atomic.
const std::vector<std::string> kDefaultHistoryVariables = [] {
  // The outputs, the modes, the supply cycle, the runs it has left and the request; the lamps,
  // which blink while the program waits, only on request.
  namespace plant = orvante::plant;
  std::vector<std::string> names(plant::kSupplyOutputs.begin(), plant::kSupplyOutputs.end());
  names.insert(names.end(), plant::kModes.begin(), plant::kModes.end());
  for (std::string_view n : {plant::kSupplyCycle, plant::kRunsLeft, plant::kManualRequest}) names.emplace_back(n);
  return names;
}();

// outputs_ is declared before runs_, so it copies the names before runs_ takes them by move; the
// other order would leave it empty.
HistoryRecorder::HistoryRecorder(HistoryStore& store, PlantChecks& checks, std::set<const Variable*> recorded,
                                 std::vector<std::string> supplyOutputs)
    : store_(store), checks_(checks), recorded_(std::move(recorded)), outputs_(supplyOutputs), runs_(std::move(supplyOutputs)) {}

std::optional<std::string> HistoryRecorder::lastValue(const std::string& name) const {
  std::lock_guard lock(valuesMutex_);
  auto it = lastValues_.find(name);
  if (it == lastValues_.end()) return std::nullopt;
  return it->second;
}

void HistoryRecorder::onChange(const Change& change) {
  const Variable& v = *change.variable;
  if (v.name == kModeVariable) {
    manual_ = change.value.bytes[0] != 0;
    checks_.manualMode(manual_);
  }
  if (recorded_.count(&v)) {
    std::string text = formatValue(v.type, change.value);
    {
      // The lock ends before the row is posted, and the text is copied here because the post moves
      // it away.
      std::lock_guard lock(valuesMutex_);
      lastValues_[v.name] = text;
    }
    store_.post(ChangeRecord{v.name, change.plantMs, change.utcMs, change.tick, std::move(text), numericValue(v.type, change.value)});
  }
  runs_.onChange(change);
  if (std::optional<std::size_t> touched = runs_.lastTouched()) {
    const SupplyRun& r = runs_.runs()[*touched];
    const std::size_t output =
        static_cast<std::size_t>(std::find(outputs_.begin(), outputs_.end(), r.output) - outputs_.begin());
    // The double remainder keeps the time of day positive before 1970: a start of -1 ms gives 86
    // 399 999, the last millisecond of a day.
    const std::optional<int> slot = manual_ ? std::nullopt : slotOfTimeOfDay(((r.startPlantMs % 86'400'000) + 86'400'000) % 86'400'000);
    store_.post(RunRecord{r.output, r.startPlantMs, r.endPlantMs, slot, r.startTick});
    if (r.endPlantMs) checks_.runEnded(output, change.plantMs, change.utcMs);
    else checks_.runStarted(output, slot, change.plantMs, change.utcMs);
  }
}

void HistoryRecorder::onCycle(uint32_t tick, int64_t utcMs, int64_t plantMs) {
  // Relaxed order is enough: these are plain stamps, and no other data is published through them.
  lastPlantMs_.store(plantMs, std::memory_order_relaxed);
  lastUtcMs_.store(utcMs, std::memory_order_relaxed);
  checks_.onCycle(tick, utcMs, plantMs);
}

}  // namespace host::history
