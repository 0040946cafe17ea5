// The offline export: the recorded changes of a state directory's history.db as a CSV file,
// without starting the program; it only reads, so it works while a host runs on the same
// directory. Main thread.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "host/history/history_options.h"
#include "host/history/history_reader.h"

namespace host::history {

// The header row; the first three columns are what a user's tools rely on.
inline constexpr std::string_view kCsvHeader = "plant_time,variable,value,cycle,utc_ms";

// One CSV field, quoted when it holds a comma, a quote or a line break.
std::string csvField(std::string_view text);
// Writes the rows of `changes` after the header.
void writeChangesCsv(std::ostream& out, const std::vector<StoredChange>& changes);

// Reads <stateDir>/history.db and writes o.exportFile; false and *error when the database,
// the range or the file is wrong. *summary tells how many rows went where.
bool exportHistory(const std::filesystem::path& stateDir, const HistoryOptions& o, std::string* summary, std::string* error);

}  // namespace host::history
