// Times as the history's users type and read them: ISO 8601 local date-times on the plant
// clock with milliseconds ("2026-12-25T08:00:00.000"), and the forms accepted by --from, --to
// and the console's history command. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host::history {

// "YYYY-MM-DDTHH:MM:SS.mmm" of plant milliseconds since 1970-01-01.
std::string isoPlantTime(int64_t plantMs);
// "2026-12-25T08:00", "2026-12-25T08:00:30(.5)", "2026-12-25 08:00", or a time of day
// "08:00(:30)" on the day of `dayOfPlantMs`. Nullopt when the text is none of these.
std::optional<int64_t> parsePlantTime(std::string_view text, std::optional<int64_t> dayOfPlantMs);

}  // namespace host::history
