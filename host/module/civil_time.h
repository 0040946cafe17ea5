// Calendar and clock arithmetic of the host: civil dates of day counts since 1970-01-01
// (proleptic Gregorian) and back, and the texts of dates and times of day that the console,
// the pictures, the web page and the history print. Pure functions; any host thread.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// Civil date of a day count since 1970-01-01, and back (proleptic Gregorian).
struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
CivilDate civilFromDays(int64_t days);
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day);

// Division rounded towards minus infinity (b > 0): the day of a negative count of ms.
int64_t floorDiv(int64_t a, int64_t b);

// "YYYY-MM-DD" of a day count since 1970-01-01.
std::string formatDate(int64_t days);
// "HH:MM:SS" of a second within a day (0..86399).
std::string formatClock(int64_t secondsOfDay);
// "HH:MM:SS.mmm" of a count of milliseconds since a midnight (the count's day is dropped).
std::string formatTimeOfDayMs(int64_t ms);
// "YYYY-MM-DD HH:MM:SS.mmm" of a count of milliseconds since 1970-01-01 00:00.
std::string formatDateTimeMs(int64_t ms);

}  // namespace host
