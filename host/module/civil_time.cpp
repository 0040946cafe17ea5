// Calendar and clock arithmetic (see civil_time.h). Pure functions; any host thread.
#include "host/module/civil_time.h"

namespace host {
namespace {

// Converts between day counts and calendar dates through 400-year eras of years that begin on 1
// March, and prints dates and times, rounding towards the past for counts before 1970.
std::string twoDigits(int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }

}  // namespace

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string formatDate(int64_t days) {
  const CivilDate c = civilFromDays(days);
  return std::to_string(c.year) + "-" + twoDigits(c.month) + "-" + twoDigits(c.day);
}

std::string formatClock(int64_t secondsOfDay) {
  return twoDigits(secondsOfDay / 3600) + ":" + twoDigits(secondsOfDay / 60 % 60) + ":" + twoDigits(secondsOfDay % 60);
}

// Howard Hinnant's days_from_civil / civil_from_days.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February belong to the previous year here, which puts the leap day last.
  y -= m <= 2;
  // Division truncates, so negative years need the -399: year -1 gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: 1 April gives (153 * 1 + 2) / 5 + 0 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilDate civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days come out before dividing; on doe 146096 the last term keeps the result at 399, not
  // 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{y + (m <= 2), m, d};
}

std::string formatTimeOfDayMs(int64_t ms) {
  const int64_t dayMs = 86'400'000;
  const int64_t inDay = ((ms % dayMs) + dayMs) % dayMs;
  std::string millis = std::to_string(inDay % 1000);
  millis.insert(0, 3 - millis.size(), '0');
  return formatClock(inDay / 1000) + "." + millis;
}

std::string formatDateTimeMs(int64_t ms) {
  // floorDiv matches the wrap in formatTimeOfDayMs: -1 is day -1, 1969-12-31 23:59:59.999.
  return formatDate(floorDiv(ms, 86'400'000)) + " " + formatTimeOfDayMs(ms);
}

}  // namespace host
