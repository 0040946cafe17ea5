// The program's daily schedule as the operator's page shows it: the nine slots, their times
// of day and run lengths. The program holds them as constants in its scan; the host cannot
// read them from the module, so they are repeated here. Constant data; any thread.
#pragma once

#include <array>
#include <cstdint>

namespace host::web {

struct ScheduleSlot {
  int slot;            // 1..9
  int32_t secondOfDay;  // the slot counts as passed once the time of day is past this
  int32_t runSeconds;   // length of each of the cycle's three runs
};

inline constexpr std::array<ScheduleSlot, 9> kSchedule = {{
    {1, 8 * 3600, 60},   {2, 9 * 3600, 60},   {3, 10 * 3600, 240}, {4, 11 * 3600, 120}, {5, 12 * 3600, 60},
    {6, 13 * 3600, 300}, {7, 14 * 3600, 120}, {8, 15 * 3600, 240}, {9, 16 * 3600, 60},
}};

// Length of the start-up delay, after which automatic mode begins unless a manual request came.
inline constexpr int32_t kStartupDelaySeconds = 300;

}  // namespace host::web
