// Plant-time texts (see history_time.h).
#include "host/history/history_time.h"

#include <cstdio>

#include "host/module/value_codec.h"

namespace host::history {

// Takes the text of formatDateTimeMs and replaces the blank after the ten characters of the date
// with a T; a text shaped otherwise is returned unchanged.
std::string isoPlantTime(int64_t plantMs) {
  std::string s = formatDateTimeMs(plantMs);
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  return s;
}

std::optional<int64_t> parsePlantTime(std::string_view text, std::optional<int64_t> dayOfPlantMs) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, consumed = 0;
  double sec = 0;
  const std::string t(text);
  int64_t dayMs = 0;
  std::string rest;
  // Ten consumed characters force two-digit months and days: "2026-1-5" ends after eight, is then
  // tried as a time of day, and fails there.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &consumed) == 3 && consumed == 10) {
    if (t.size() < 11 || (t[10] != 'T' && t[10] != ' ') || mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
    dayMs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86'400'000;
    rest = t.substr(11);
  } else {
    if (!dayOfPlantMs) return std::nullopt;
    // Back to midnight of the given day; the second modulo keeps this right before 1970, where -1
    // gives -86,400,000.
    dayMs = *dayOfPlantMs - ((*dayOfPlantMs % 86'400'000) + 86'400'000) % 86'400'000;
    rest = t;
  }
  consumed = 0;
  const int n = std::sscanf(rest.c_str(), "%2d:%2d%n", &h, &mi, &consumed);
  if (n != 2 || h > 23 || mi > 59 || h < 0 || mi < 0) return std::nullopt;
  if (static_cast<std::size_t>(consumed) < rest.size()) {
    int more = 0;
    if (rest[static_cast<std::size_t>(consumed)] != ':' ||
        std::sscanf(rest.c_str() + consumed + 1, "%lf%n", &sec, &more) != 1 || sec < 0 || sec >= 60 ||
        static_cast<std::size_t>(consumed + 1 + more) != rest.size())
      return std::nullopt;
  }
  // Adding 0.5 rounds to the nearest millisecond: 30.5 s gives 30,500, and 59.9996 s carries into
  // the next minute.
  return dayMs + (int64_t{h} * 3600 + int64_t{mi} * 60) * 1000 + static_cast<int64_t>(sec * 1000 + 0.5);
}

}  // namespace host::history
