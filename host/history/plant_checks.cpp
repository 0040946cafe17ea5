// The trace's alarms (see plant_checks.h). Collecting thread only.
#include "host/history/plant_checks.h"

#include <cstdio>

#include "application/orvante_plant.h"

namespace host::history {
namespace {

constexpr int64_t kDayMs = 86'400'000;

int64_t msOfDay(int64_t plantMs) { return ((plantMs % kDayMs) + kDayMs) % kDayMs; }

}  // namespace

// Each slot covers the hour from its start, end excluded: a slot at 08:00 takes 08:00:00.000 to
// 08:59:59.999. The first match in kSchedule wins.
std::optional<int> slotOfTimeOfDay(int64_t ms) {
  for (const orvante::plant::ScheduleSlot& s : orvante::plant::kSchedule) {
    const int64_t at = int64_t{s.secondOfDay} * 1000;
    if (ms >= at && ms < at + 3'600'000) return s.number;
  }
  return std::nullopt;
}

// A number that is not in kSchedule gets the manual length too.
int64_t runLengthMs(std::optional<int> slot) {
  if (slot) {
    for (const orvante::plant::ScheduleSlot& s : orvante::plant::kSchedule)
      if (s.number == *slot) return int64_t{s.runSeconds} * 1000;
  }
  return int64_t{kManualRunSeconds} * 1000;
}

void PlantChecks::scheduleNextSlot(int64_t plantMs) {
  // The first slot whose time comes after both `plantMs` and the end of the start-up delay: a
  // slot that passed before automatic mode could begin is no missed run.
  const int64_t earliest = std::max(plantMs, *startPlantMs_ + int64_t{orvante::plant::kStartupDelaySeconds} * 1000);
  const int64_t day = earliest - msOfDay(earliest);
  // Today and tomorrow are searched, since after the day's last slot the next one is tomorrow's
  // first. The first hit is the nearest only while kSchedule stays in ascending order of time.
  for (int64_t d = day; d <= day + kDayMs; d += kDayMs) {
    for (const orvante::plant::ScheduleSlot& s : orvante::plant::kSchedule) {
      const int64_t at = d + int64_t{s.secondOfDay} * 1000;
      if (at >= earliest) {
        nextSlotMs_ = at;
        nextSlot_ = s.number;
        return;
      }
    }
  }
}

void PlantChecks::runStarted(std::size_t output, std::optional<int> slot, int64_t plantMs, int64_t utcMs) {
  if (open_.size() <= output) open_.resize(output + 1);
  // The limit already includes the grace: a manual run of 60 s with the default 10 s may last
  // 70,000 ms before onCycle() raises.
  open_[output] = OpenRun{plantMs, runLengthMs(slot) + settings_.graceMs, false};
  if (output == 0) {
    lastCycleStartMs_ = plantMs;
    // Only a run that belongs to a slot ends the alarm; a manual run leaves it standing.
    if (slot) alarms_.clear("MISSED_RUN", plantMs, utcMs);
  }
}

void PlantChecks::runEnded(std::size_t output, int64_t plantMs, int64_t utcMs) {
  // The raised flag must be read before the reset below discards it; a run that never raised
  // clears nothing.
  if (output < open_.size() && open_[output] && open_[output]->raised) alarms_.clear("RUN_TOO_LONG", plantMs, utcMs);
  if (output < open_.size()) open_[output].reset();
}

void PlantChecks::onCycle(uint32_t tick, int64_t utcMs, int64_t plantMs) {
  // The first buffer sets the start time, which scheduleNextSlot() dereferences, so this must come
  // before any other use of the schedule.
  if (!startPlantMs_) {
    startPlantMs_ = plantMs;
    scheduleNextSlot(plantMs);
  }
  if (plantMs >= nextSlotMs_ + settings_.graceMs) {
    // The slot is judged once, when its grace has passed: a run of the first output that began at
    // or after the slot's time counts as its run.
    if (!lastCycleStartMs_ || *lastCycleStartMs_ < nextSlotMs_) {
      char detail[160];
      const int64_t m = msOfDay(nextSlotMs_) / 60'000;
      std::snprintf(detail, sizeof detail, "slot %d (%02lld:%02lld) passed without its run%s", nextSlot_,
                    static_cast<long long>(m / 60), static_cast<long long>(m % 60), manual_ ? " (the program is in manual mode)" : "");
      alarms_.raise("MISSED_RUN", detail, plantMs, utcMs);
    }
    // The search accepts a slot at exactly the given time, so without the extra millisecond it
    // would find the same slot again.
    scheduleNextSlot(nextSlotMs_ + 1);
  }
  for (std::size_t k = 0; k < open_.size(); ++k) {
    std::optional<OpenRun>& r = open_[k];
    // A raised run is skipped, so one long run raises one alarm and not one per cycle.
    if (!r || r->raised || plantMs - r->startPlantMs <= r->limitMs) continue;
    r->raised = true;
    alarms_.raise("RUN_TOO_LONG", "output " + std::to_string(k + 1) + " on for longer than " +
                                      std::to_string((r->limitMs - settings_.graceMs) / 1000) + " s",
                  plantMs, utcMs);
  }
  // Only consecutive buffers tell a cycle's start: a buffer the host missed is no late cycle.
  if (lastTick_ && tick == *lastTick_ + 1 && utcMs - lastUtcMs_ > 2 * settings_.periodMs) {
    // With the default period of 20 ms, a gap of 41 ms raises this and one of 40 ms does not.
    alarms_.raise("CYCLE_LATE", "cycle " + std::to_string(tick) + " started " + std::to_string(utcMs - lastUtcMs_) +
                                    " ms after the one before",
                  plantMs, utcMs);
    // Each late cycle restarts the wait, so the alarm clears only after a full quiet stretch.
    lateSinceUtcMs_ = utcMs;
  } else if (lateSinceUtcMs_ && utcMs - *lateSinceUtcMs_ > settings_.lateClearsAfterMs) {
    alarms_.clear("CYCLE_LATE", plantMs, utcMs);
    lateSinceUtcMs_.reset();
  }
  lastTick_ = tick;
  lastUtcMs_ = utcMs;
}

}  // namespace host::history
