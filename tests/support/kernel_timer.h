// The cycle timer as the kernel holds it, for tests that see the module only through its C ABI:
// the process's timerfd, found through /proc/self/fd and read with timerfd_gettime. A test
// judges the cycle's period and its next expiry by this schedule, which a loaded machine
// cannot change, instead of by rates it measures.
// Test threads only; the module's own threads are never disturbed (reading the schedule does
// not consume expiries).
#pragma once

#include <chrono>
#include <optional>

namespace orvante::test {

struct KernelSchedule {
  std::chrono::nanoseconds period{0};  // 0: the timer does not repeat
  std::chrono::nanoseconds next{0};    // time left to the next expiry; 0: disarmed
  // Steady-clock instants between which the schedule was read: the next expiry lies in
  // [readFrom + next, readTo + next].
  std::chrono::steady_clock::time_point readFrom, readTo;
};

// The schedule of the one timerfd the process has; nullopt when it has none or several.
std::optional<KernelSchedule> kernelTimerSchedule();

}  // namespace orvante::test
