// The wall clock: CLOCK_REALTIME read once per call (a vDSO call, no system call, no lock).
// Any thread enters; the only shared state is the zone, read once at first use.
#include <time.h>

#include "platform/platform.h"

namespace platform {
namespace {

struct Zone {
  int16_t minutesWest;
  int16_t daylightSaving;
};

Zone readZone() {
  ::tzset();
  time_t now = ::time(nullptr);
  struct tm local{};
  if (::localtime_r(&now, &local) == nullptr) return {0, 0};
  return {int16_t(-local.tm_gmtoff / 60), int16_t(local.tm_isdst > 0 ? 1 : 0)};
}

}  // namespace

WallClockReading wallClockNow() {
  static const Zone zone = readZone();
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {int64_t(ts.tv_sec), uint16_t(ts.tv_nsec / 1000000), zone.minutesWest,
          zone.daylightSaving};
}

}  // namespace platform
