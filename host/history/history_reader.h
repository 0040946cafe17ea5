// Reading history.db: the changes of variables in a time range (all of them, or thinned to a
// chart's width), the supply runs, the audit and the alarm changes. A reader opens the file
// read-only, so it works beside the writer of a running host (SQLite's readers do not block
// its writer). One reader per thread, or calls serialised by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/history/history_records.h"
#include "host/history/sqlite_db.h"

namespace host::history {

struct TimeRange {
  std::optional<int64_t> fromPlantMs;  // inclusive
  std::optional<int64_t> toPlantMs;    // inclusive
};

struct StoredChange {
  int64_t plantMs;
  int64_t utcMs;
  uint32_t tick;
  std::string variable;
  std::string value;
  double number;
};

class HistoryReader {
 public:
  // Nullopt and *error when the file is missing or no database.
  static std::optional<HistoryReader> open(const std::filesystem::path& file, std::string* error);

  // The changes of `variables` (all when empty) in the range, in time order (ties in the order
  // written), at most `limit`.
  std::vector<StoredChange> changes(const std::vector<std::string>& variables, TimeRange range, std::size_t limit = SIZE_MAX);
  // The same thinned for a chart `width` points wide: each variable's value at the range's
  // start (stamped with the start), then all its changes if there are at most 3 x width, else
  // per point its first two changes and its last (by index seeks, never a scan: a week of
  // one-second changes draws as fast as an hour). A BOOL alternates, so a point where it went
  // back and forth shows both values; for numbers a point keeps its ends, not its extremes.
  std::vector<StoredChange> trend(const std::vector<std::string>& variables, int64_t fromPlantMs, int64_t toPlantMs, int width);
  std::vector<RunRecord> runs(TimeRange range);
  // The newest `limit` rows, oldest first.
  std::vector<AuditRecord> audit(std::size_t limit);
  std::vector<AlarmRecord> alarmEvents(std::size_t limit);
  std::vector<LogEntry> log(TimeRange range, std::size_t limit);
  // The plant time of the first recorded change or log message, if any.
  std::optional<int64_t> firstPlantMs();

 private:
  Database db_;
};

}  // namespace host::history
