// CSV export of history.db (see history_export.h). Main thread.
#include "host/history/history_export.h"

#include <fstream>

#include "host/history/history_schema.h"
#include "host/history/history_time.h"

namespace host::history {

// Turns stored changes into CSV rows, for the offline export or for a stream the caller passes in.
// exportHistory() opens the database, turns the two time options into a range, reads the rows and
// writes them in one go. Text fields are quoted only where needed, with inner quotes doubled: a"b
// becomes "a""b".
std::string csvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void writeChangesCsv(std::ostream& out, const std::vector<StoredChange>& changes) {
  out << kCsvHeader << "\n";
  for (const StoredChange& c : changes)
    out << isoPlantTime(c.plantMs) << ',' << csvField(c.variable) << ',' << csvField(c.value) << ',' << c.tick << ',' << c.utcMs << "\n";
}

bool exportHistory(const std::filesystem::path& stateDir, const HistoryOptions& o, std::string* summary, std::string* error) {
  std::optional<HistoryReader> reader = HistoryReader::open(stateDir / kHistoryFileName, error);
  if (!reader) return false;
  const std::optional<int64_t> first = reader->firstPlantMs();
  TimeRange range;
  for (auto [name, text, out] : {std::tuple{"--from", &o.from, &range.fromPlantMs}, std::tuple{"--to", &o.to, &range.toPlantMs}}) {
    // An option not given leaves its bound empty, which the reader takes as open-ended.
    if (text->empty()) continue;
    *out = parsePlantTime(*text, first);
    if (!*out) {
      *error = std::string(name) + ": '" + *text + "' is not a time (2026-12-25T08:00, or a time of day HH:MM[:SS])";
      return false;
    }
  }
  const std::vector<StoredChange> changes = reader->changes({}, range);
  // The file is truncated only after both times have parsed, so a mistyped --from leaves an
  // earlier export as it was.
  std::ofstream file(o.exportFile, std::ios::binary | std::ios::trunc);
  writeChangesCsv(file, changes);
  // Closing flushes the buffer, so a failure to open, write or flush shows in the one check after
  // it.
  file.close();
  if (!file) {
    *error = "cannot write " + o.exportFile;
    return false;
  }
  *summary = "wrote " + std::to_string(changes.size()) + " changes to " + o.exportFile;
  return true;
}

}  // namespace host::history
