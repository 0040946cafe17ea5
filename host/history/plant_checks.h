// The alarms that follow from what the trace shows: a scheduled slot that passed without its
// run, a run longer than its slot's length, a cycle that started more than one period after
// the one before. Fed by the history recorder on the collecting thread only; raises and clears
// alarms in the AlarmMonitor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/history/alarm_monitor.h"

namespace host::history {

// The program's manual run: one request starts one run of this length.
inline constexpr int32_t kManualRunSeconds = 60;

// The slot 1..9 whose supply cycle a run starting at this time of day belongs to (a cycle's
// three runs start within the hour of its slot), or none outside the schedule.
std::optional<int> slotOfTimeOfDay(int64_t msOfDay);
// The length of each run of a slot (none: manual), in ms.
int64_t runLengthMs(std::optional<int> slot);

struct PlantCheckSettings {
  int64_t periodMs = 20;
  int64_t graceMs = 10'000;        // a slot's run may come this late; a run may last this longer
  int64_t lateClearsAfterMs = 60'000;  // CYCLE_LATE clears after this long without a late cycle
};

class PlantChecks {
 public:
  PlantChecks(AlarmMonitor& alarms, PlantCheckSettings settings) : alarms_(alarms), settings_(settings) {}
  // A run of output `output` (0 = the first, which starts each supply cycle) started or ended.
  void runStarted(std::size_t output, std::optional<int> slot, int64_t plantMs, int64_t utcMs);
  void runEnded(std::size_t output, int64_t plantMs, int64_t utcMs);
  void manualMode(bool on) { manual_ = on; }
  // After each buffer.
  void onCycle(uint32_t tick, int64_t utcMs, int64_t plantMs);

 private:
  void scheduleNextSlot(int64_t plantMs);

  AlarmMonitor& alarms_;
  PlantCheckSettings settings_;
  bool manual_ = false;
  std::optional<int64_t> startPlantMs_;
  // The next slot to check: its time and number, checked once its grace has passed.
  int64_t nextSlotMs_ = INT64_MAX;
  int nextSlot_ = 0;
  std::optional<int64_t> lastCycleStartMs_;  // the first output's newest run start
  struct OpenRun {
    int64_t startPlantMs;
    int64_t limitMs;
    bool raised;
  };
  std::vector<std::optional<OpenRun>> open_;
  std::optional<uint32_t> lastTick_;
  int64_t lastUtcMs_ = 0;
  std::optional<int64_t> lateSinceUtcMs_;
};

}  // namespace host::history
