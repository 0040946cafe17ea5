// The wall clock: CLOCK_REALTIME read once per call (a vDSO call, no system call, no lock).
// Any thread enters; the only shared state is the zone, read once when the module is loaded.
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

// Read when the module is loaded, on the loading thread, before any thread of the host can be
// inside the module: tzset() rewrites libc's tzname strings, which other code of the host (an
// embedded Python reads them at its start-up) reads without libc's lock. After this the module
// never touches the zone state again.
const Zone zone = readZone();

}  // namespace

WallClockReading wallClockNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {int64_t(ts.tv_sec), uint16_t(ts.tv_nsec / 1000000), zone.minutesWest,
          zone.daylightSaving};
}

}  // namespace platform
