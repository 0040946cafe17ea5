// The trace watcher's sink for the history: posts the changes of the recorded variables and
// the supply runs (found by the supply-run table) to the history writer, and feeds the plant
// checks. Collecting thread only, apart from lastTimes() (any thread); it never waits for the
// disk: posting only queues.
#pragma once

#include "application/orvante_plant.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/history/history_store.h"
#include "host/history/plant_checks.h"
#include "host/trace/supply_runs.h"
#include "host/trace/trace_watcher.h"

namespace host::history {

// Recorded when --history-vars does not say otherwise. The lamps blink every half second while
// the program waits: recorded only on request.
extern const std::vector<std::string> kDefaultHistoryVariables;
// What the recorder needs traced besides the recorded variables (the mode, for a run's slot).
inline constexpr std::string_view kModeVariable = orvante::plant::kManualMode;

class HistoryRecorder : public ChangeSink {
 public:
  HistoryRecorder(HistoryStore& store, PlantChecks& checks, std::set<const Variable*> recorded,
                  std::vector<std::string> supplyOutputs);
  void onChange(const Change& change) override;
  void onCycle(uint32_t tick, int64_t utcMs, int64_t plantMs) override;
  bool wantsCycles() const override { return true; }
  // The plant and wall time of the newest buffer (any thread).
  std::pair<int64_t, int64_t> lastTimes() const {
    return {lastPlantMs_.load(std::memory_order_relaxed), lastUtcMs_.load(std::memory_order_relaxed)};
  }
  // The newest recorded value of a variable as the console prints it (any thread).
  std::optional<std::string> lastValue(const std::string& name) const;

 private:
  HistoryStore& store_;
  PlantChecks& checks_;
  std::set<const Variable*> recorded_;
  std::vector<std::string> outputs_;
  SupplyRunTable runs_;
  bool manual_ = false;
  std::atomic<int64_t> lastPlantMs_{0}, lastUtcMs_{0};
  mutable std::mutex valuesMutex_;
  std::map<std::string, std::string> lastValues_;
};

}  // namespace host::history
