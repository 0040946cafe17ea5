// The program's plant facts that its hosts need too: the daily schedule (nine slots with their
// times of day and run lengths), the start-up delay, the manual run's length, and the names of
// the variables a host drives or shows (the supply outputs, the lamps, the modes, the manual
// request, the clock input). The program's scan takes its constants from here, and so do the
// host's default watch list, maps, pictures and web page, so the two cannot disagree.
// Header-only constant data; every name is checked against the variable table at compile time.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "application/orvante_variable_table.h"

namespace orvante::plant {

// One slot of the daily schedule. A slot counts as passed once the time of day is strictly past
// `secondOfDay`; each of its cycle's runs lasts `runSeconds`.
struct ScheduleSlot {
  int number;            // 1..9, as the program's SLOT_<k>_* variables are numbered
  int32_t secondOfDay;   // seconds since local midnight
  int32_t runSeconds;    // length of each of the cycle's runs
};

inline constexpr std::array<ScheduleSlot, 9> kSchedule = {{
    {1, 8 * 3600, 60},   {2, 9 * 3600, 60},   {3, 10 * 3600, 240}, {4, 11 * 3600, 120}, {5, 12 * 3600, 60},
    {6, 13 * 3600, 300}, {7, 14 * 3600, 120}, {8, 15 * 3600, 240}, {9, 16 * 3600, 60},
}};

// After a start the program waits this long for a manual request before automatic mode begins.
inline constexpr int32_t kStartupDelaySeconds = 300;
// Length of each run of a manual supply cycle.
inline constexpr int32_t kManualRunSeconds = 60;
// Runs in one supply cycle, one per output in turn.
inline constexpr int kRunsPerCycle = 3;

// The supply outputs, in the order the program drives them.
inline constexpr std::array<std::string_view, 3> kSupplyOutputs = {"SUPPLY_OUT_1", "SUPPLY_OUT_2", "SUPPLY_OUT_3"};
// The two lamps; they blink every half second while the program waits.
inline constexpr std::array<std::string_view, 2> kLamps = {"SUPPLY_LAMP", "STATUS_LAMP"};
// The modes an operator follows: automatic mode, the schedule armed in it, and manual mode.
inline constexpr std::string_view kAutoMode = "AUTO_MODE";
inline constexpr std::string_view kAutoArmed = "AUTO_ARMED";
inline constexpr std::string_view kManualMode = "MANUAL_MODE";
inline constexpr std::array<std::string_view, 3> kModes = {kAutoMode, kAutoArmed, kManualMode};
// The operator's request for a manual supply cycle (an input).
inline constexpr std::string_view kManualRequest = "MANUAL_REQUEST";
// The clock input: whole local seconds, written by the host once a second.
inline constexpr std::string_view kClockVariable = "CLOCK_SECONDS";
// The supply cycle in progress, and the runs it has left.
inline constexpr std::string_view kSupplyCycle = "SUPPLY_CYCLE";
inline constexpr std::string_view kRunsLeft = "RUNS_LEFT";
// A run in progress, and the length in seconds of the present run (a slot's or the manual one).
inline constexpr std::string_view kSupplyRun = "SUPPLY_RUN";
inline constexpr std::string_view kRunDuration = "RUN_DURATION";
// The time elapsed of the start-up delay.
inline constexpr std::string_view kStartupElapsed = "STARTUP_TIMER.ET";

namespace plant_checks {

constexpr bool isRowOfType(std::string_view name, IecType type) {
  const int row = findVariable(name);
  return row >= 0 && kVariables[static_cast<std::size_t>(row)].type == type;
}
template <std::size_t N>
constexpr bool allBool(const std::array<std::string_view, N>& names) {
  for (std::string_view n : names)
    if (!isRowOfType(n, IecType::BOOL)) return false;
  return true;
}
constexpr bool scheduleInOrder() {
  for (std::size_t i = 0; i < kSchedule.size(); ++i) {
    if (kSchedule[i].number != static_cast<int>(i) + 1 || kSchedule[i].runSeconds <= 0) return false;
    if (i > 0 && kSchedule[i].secondOfDay <= kSchedule[i - 1].secondOfDay) return false;
  }
  return kSchedule.back().secondOfDay < 86'400;
}

static_assert(allBool(kSupplyOutputs), "a supply output is not a BOOL row of the program");
static_assert(allBool(kLamps), "a lamp is not a BOOL row of the program");
static_assert(allBool(kModes), "a mode is not a BOOL row of the program");
static_assert(isRowOfType(kManualRequest, IecType::BOOL), "the manual request is not a BOOL row");
static_assert(isRowOfType(kClockVariable, IecType::LWORD), "the clock input is not an LWORD row");
static_assert(isRowOfType(kSupplyCycle, IecType::BOOL) && isRowOfType(kRunsLeft, IecType::INT),
              "the supply cycle's variables are not rows of the program");
static_assert(isRowOfType(kSupplyRun, IecType::BOOL) && isRowOfType(kRunDuration, IecType::DWORD) &&
                  isRowOfType(kStartupElapsed, IecType::TIME),
              "the run's variables are not rows of the program");
static_assert(scheduleInOrder(), "the slots are numbered 1..9 in time order within one day");
static_assert(kRunsPerCycle == static_cast<int>(kSupplyOutputs.size()), "one run per supply output");

}  // namespace plant_checks

}  // namespace orvante::plant
