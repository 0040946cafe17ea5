// Queries on history.db (see history_reader.h). The reader's thread.
#include "host/history/history_reader.h"

#include <algorithm>

namespace host::history {
namespace {

// Answers the questions put to history.db with prepared statements and turns the rows into plain
// records. open() proves that the file can be queried before it hands out a reader, and each query
// then prepares its own statements on that one connection. Range bounds that are missing become
// the two extremes below, so the SQL needs no second form. trend() is the special case: it
// switches from reading rows to seeking per chart point when a variable has too many changes.
constexpr int64_t kBefore = INT64_MIN, kAfter = INT64_MAX;

// The list for an IN clause: 3 gives "?,?,?". Zero gives an empty string, so changes() leaves the
// clause out when no names are given.
std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// Relies on the column order time, wall time, tick, name, value, number; each SELECT that feeds it
// must keep these six first. The seeks in trend() add the rowid after them, as column 6.
StoredChange changeOf(const Statement& s) {
  return StoredChange{s.integer(0), s.integer(1), static_cast<uint32_t>(s.integer(2)), s.text(3), s.text(4), s.real(5)};
}

}  // namespace

std::optional<HistoryReader> HistoryReader::open(const std::filesystem::path& file, std::string* error) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    *error = file.string() + ": no history (the file does not exist)";
    return std::nullopt;
  }
  HistoryReader r;
  if (!r.db_.open(file, true, error)) return std::nullopt;
  // Pages read through a mapping, not copied by read(): a week's trend seeks some 15 000 of
  // them. history.db never shrinks (nothing vacuums it), so a mapped page never goes away.
  r.db_.exec("PRAGMA busy_timeout=2000; PRAGMA mmap_size=268435456");
  // SQLite reads the file only when the first statement needs it, so a file that is no database
  // passes open() and is caught by this query.
  Statement probe = r.db_.prepare("SELECT count(*) FROM variables");
  if (!probe || probe.step() != SQLITE_ROW) {
    *error = file.string() + ": " + r.db_.error();
    return std::nullopt;
  }
  return r;
}

std::vector<StoredChange> HistoryReader::changes(const std::vector<std::string>& variables, TimeRange range, std::size_t limit) {
  std::string sql =
      "SELECT c.plant_ms, c.utc_ms, c.tick, v.name, c.value, c.number FROM changes c JOIN variables v ON v.id = c.variable_id "
      "WHERE c.plant_ms BETWEEN ? AND ?";
  if (!variables.empty()) sql += " AND v.name IN (" + placeholders(variables.size()) + ")";
  sql += " ORDER BY c.plant_ms, c.rowid LIMIT ?";
  Statement s = db_.prepare(sql);
  // Parameters 1 and 2 are the range, the names start at 3 and the limit comes last: with two
  // names it is number 5. The binding order must follow the SQL text.
  int i = 3;
  s.bind(1, range.fromPlantMs.value_or(kBefore)).bind(2, range.toPlantMs.value_or(kAfter));
  for (const std::string& v : variables) s.bind(i++, std::string_view(v));
  // The default SIZE_MAX does not fit SQLite's signed 64-bit integer, so it is cut to INT64_MAX.
  s.bind(i++, static_cast<int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  std::vector<StoredChange> out;
  while (s && s.step() == SQLITE_ROW) out.push_back(changeOf(s));
  return out;
}

std::vector<StoredChange> HistoryReader::trend(const std::vector<std::string>& variables, int64_t fromPlantMs, int64_t toPlantMs,
                                               int width) {
  std::vector<StoredChange> out;
  if (toPlantMs <= fromPlantMs || width <= 0) return out;
  // Index seeks only, no scan: per variable and point, the point's first two changes and its
  // last one. A BOOL alternates, so these show every point where it changed back and forth.
  Statement before = db_.prepare(
      "SELECT c.plant_ms, c.utc_ms, c.tick, v.name, c.value, c.number FROM changes c JOIN variables v ON v.id = c.variable_id "
      "WHERE v.name = ? AND c.plant_ms < ? ORDER BY c.plant_ms DESC, c.rowid DESC LIMIT 1");
  // Asks for one row more than the cap, so a full result shows that there are too many: a width of
  // 800 allows 2400 rows and fetches up to 2401.
  Statement all = db_.prepare(
      "SELECT c.plant_ms, c.utc_ms, c.tick, v.name, c.value, c.number FROM changes c JOIN variables v ON v.id = c.variable_id "
      "WHERE v.name = ?1 AND c.plant_ms BETWEEN ?2 AND ?3 ORDER BY c.plant_ms, c.rowid LIMIT ?4");
  Statement id = db_.prepare("SELECT id FROM variables WHERE name = ?");
  // The name is bound as a constant column: the seeks touch the changes' index only.
  Statement first = db_.prepare(
      "SELECT plant_ms, utc_ms, tick, ?4, value, number, rowid FROM changes "
      "WHERE variable_id = ?1 AND plant_ms >= ?2 AND plant_ms < ?3 ORDER BY plant_ms, rowid LIMIT 2");
  Statement last = db_.prepare(
      "SELECT plant_ms, utc_ms, tick, ?4, value, number, rowid FROM changes "
      "WHERE variable_id = ?1 AND plant_ms >= ?2 AND plant_ms < ?3 ORDER BY plant_ms DESC, rowid DESC LIMIT 1");
  // The end is inclusive but the points are half-open, hence the + 1. From 0 to 999 with 10
  // points, the span is 1000, the first point covers 0 to 99 and the last 900 to 999.
  const int64_t span = toPlantMs - fromPlantMs + 1;
  const int64_t most = 3 * int64_t{width};
  // One read transaction for all the seeks: the file's locks are taken once, not per
  // statement, and every variable comes from the same snapshot.
  db_.exec("BEGIN");
  for (const std::string& v : variables) {
    // Each variable's value when the range begins, stamped with the start.
    before.bind(1, std::string_view(v)).bind(2, fromPlantMs);
    // The search is strictly before the start, so a change at the very start is left to the range
    // query. A variable with no earlier row gets no start point.
    if (before.step() == SQLITE_ROW) {
      StoredChange c = changeOf(before);
      c.plantMs = fromPlantMs;
      out.push_back(std::move(c));
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each one
    // is reset before the next variable or point uses it.
    before.reset();
    // Few enough changes: all of them.
    std::vector<StoredChange> rows;
    all.bind(1, std::string_view(v)).bind(2, fromPlantMs).bind(3, toPlantMs).bind(4, most + 1);
    while (all.step() == SQLITE_ROW) rows.push_back(changeOf(all));
    all.reset();
    if (static_cast<int64_t>(rows.size()) <= most) {
      out.insert(out.end(), rows.begin(), rows.end());
      continue;
    }
    id.bind(1, std::string_view(v));
    const int64_t variableId = id.step() == SQLITE_ROW ? id.integer(0) : -1;
    id.reset();
    for (int p = 0; p < width; ++p) {
      const int64_t from = fromPlantMs + span * p / width, to = fromPlantMs + span * (p + 1) / width;
      first.bind(1, variableId).bind(2, from).bind(3, to).bind(4, std::string_view(v));
      int64_t lastRowid = -1;
      while (first.step() == SQLITE_ROW) {
        out.push_back(changeOf(first));
        lastRowid = first.integer(6);
      }
      first.reset();
      // An empty point needs no search for its last change.
      if (lastRowid < 0) continue;
      last.bind(1, variableId).bind(2, from).bind(3, to).bind(4, std::string_view(v));
      // With changes 7, 8 and 9 in a point, the first seek gave 7 and 8 and this adds 9. With only
      // 7 and 8 the last row is 8 again and is skipped.
      if (last.step() == SQLITE_ROW && last.integer(6) != lastRowid && out.back().plantMs <= last.integer(0)) {
        StoredChange c = changeOf(last);
        // Not the second row again.
        if (!(c.plantMs == out.back().plantMs && c.value == out.back().value && c.tick == out.back().tick)) out.push_back(std::move(c));
      }
      last.reset();
    }
  }
  // Ends the snapshot; a reader kept for later calls could not begin its next transaction
  // otherwise.
  db_.exec("COMMIT");
  // The rows are grouped by variable until here. The sort must be stable: a variable's start value
  // and a change in the same millisecond have equal times, and the start value has to stay first.
  std::stable_sort(out.begin(), out.end(), [](const StoredChange& a, const StoredChange& b) { return a.plantMs < b.plantMs; });
  return out;
}

// The range is matched against the start alone, so a run that began before it and reaches into it
// is not returned.
std::vector<RunRecord> HistoryReader::runs(TimeRange range) {
  Statement s = db_.prepare(
      "SELECT output, start_plant_ms, end_plant_ms, slot, start_tick FROM runs WHERE start_plant_ms BETWEEN ? AND ? "
      "ORDER BY start_plant_ms, output");
  s.bind(1, range.fromPlantMs.value_or(kBefore)).bind(2, range.toPlantMs.value_or(kAfter));
  std::vector<RunRecord> out;
  while (s && s.step() == SQLITE_ROW) {
    RunRecord r{s.text(0), s.integer(1), std::nullopt, std::nullopt, static_cast<uint32_t>(s.integer(4))};
    // NULL has to be tested first: SQLite reads it as the integer 0, which would pass for an end
    // in 1970.
    if (!s.isNull(2)) r.endPlantMs = s.integer(2);
    if (!s.isNull(3)) r.slot = static_cast<int>(s.integer(3));
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<AuditRecord> HistoryReader::audit(std::size_t limit) {
  // The inner query picks the newest rows, the outer one turns them round: of rowids 1 to 5 with a
  // limit of 2, it finds 5 and 4 and returns 4 and 5.
  Statement s = db_.prepare(
      "SELECT * FROM (SELECT plant_ms, utc_ms, who, action, variable, old_value, new_value, refused, reason, rowid FROM audit "
      "ORDER BY rowid DESC LIMIT ?) ORDER BY rowid");
  s.bind(1, static_cast<int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  std::vector<AuditRecord> out;
  while (s && s.step() == SQLITE_ROW)
    out.push_back(AuditRecord{s.integer(0), s.integer(1), s.text(2), s.text(3), s.text(4), s.text(5), s.text(6), s.integer(7) != 0, s.text(8)});
  return out;
}

std::vector<AlarmRecord> HistoryReader::alarmEvents(std::size_t limit) {
  Statement s = db_.prepare(
      "SELECT * FROM (SELECT plant_ms, utc_ms, name, state, text, by, rowid FROM alarm_events ORDER BY rowid DESC LIMIT ?) "
      "ORDER BY rowid");
  s.bind(1, static_cast<int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  std::vector<AlarmRecord> out;
  // The severity and the active-since time are not among the columns read, so they are given as 0
  // and none; a state name that is not known counts as Normal.
  while (s && s.step() == SQLITE_ROW)
    out.push_back(AlarmRecord{s.text(2), 0, alarmStateFromName(s.text(3)).value_or(AlarmState::Normal), s.text(4), std::nullopt,
                              s.integer(0), s.integer(1), s.text(5)});
  return out;
}

std::vector<LogEntry> HistoryReader::log(TimeRange range, std::size_t limit) {
  // When the limit cuts, the oldest messages of the range are kept, unlike in audit() and
  // alarmEvents().
  Statement s = db_.prepare("SELECT level, number, tick, plant_ms, utc_ms, text FROM log WHERE plant_ms BETWEEN ? AND ? ORDER BY plant_ms, rowid LIMIT ?");
  s.bind(1, range.fromPlantMs.value_or(kBefore)).bind(2, range.toPlantMs.value_or(kAfter));
  s.bind(3, static_cast<int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  std::vector<LogEntry> out;
  while (s && s.step() == SQLITE_ROW)
    out.push_back(LogEntry{static_cast<uint32_t>(s.integer(0)), static_cast<uint32_t>(s.integer(1)), static_cast<uint32_t>(s.integer(2)),
                           s.integer(3), s.integer(4), s.text(5)});
  return out;
}

std::optional<int64_t> HistoryReader::firstPlantMs() {
  // min() over an empty table gives NULL, which the outer min() ignores, so the result is NULL
  // only when both tables are empty.
  Statement s = db_.prepare("SELECT min(t) FROM (SELECT min(plant_ms) AS t FROM changes UNION ALL SELECT min(plant_ms) FROM log)");
  if (!s || s.step() != SQLITE_ROW || s.isNull(0)) return std::nullopt;
  return s.integer(0);
}

}  // namespace host::history
