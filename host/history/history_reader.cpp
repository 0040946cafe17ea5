// Queries on history.db (see history_reader.h). The reader's thread.
#include "host/history/history_reader.h"

#include <algorithm>

namespace host::history {
namespace {

constexpr int64_t kBefore = INT64_MIN, kAfter = INT64_MAX;

std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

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
  r.db_.exec("PRAGMA busy_timeout=2000");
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
  int i = 3;
  s.bind(1, range.fromPlantMs.value_or(kBefore)).bind(2, range.toPlantMs.value_or(kAfter));
  for (const std::string& v : variables) s.bind(i++, std::string_view(v));
  s.bind(i++, static_cast<int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  std::vector<StoredChange> out;
  while (s && s.step() == SQLITE_ROW) out.push_back(changeOf(s));
  return out;
}

std::vector<StoredChange> HistoryReader::trend(const std::vector<std::string>& variables, int64_t fromPlantMs, int64_t toPlantMs,
                                               int width) {
  std::vector<StoredChange> out;
  if (toPlantMs <= fromPlantMs || width <= 0) return out;
  // Each variable's value when the range begins.
  Statement before = db_.prepare(
      "SELECT c.plant_ms, c.utc_ms, c.tick, v.name, c.value, c.number FROM changes c JOIN variables v ON v.id = c.variable_id "
      "WHERE v.name = ? AND c.plant_ms < ? ORDER BY c.plant_ms DESC LIMIT 1");
  for (const std::string& v : variables) {
    before.bind(1, std::string_view(v)).bind(2, fromPlantMs);
    if (before.step() == SQLITE_ROW) {
      StoredChange c = changeOf(before);
      c.plantMs = fromPlantMs;
      out.push_back(std::move(c));
    }
    before.reset();
  }
  std::string sql =
      "SELECT plant_ms, utc_ms, tick, name, value, number FROM ("
      " SELECT c.plant_ms, c.utc_ms, c.tick, v.name, c.value, c.number, c.rowid AS id,"
      "  row_number() OVER (PARTITION BY c.variable_id, (c.plant_ms - ?1) * ?3 / (?2 - ?1 + 1) ORDER BY c.plant_ms, c.rowid) AS first,"
      "  row_number() OVER (PARTITION BY c.variable_id, (c.plant_ms - ?1) * ?3 / (?2 - ?1 + 1) ORDER BY c.plant_ms DESC, c.rowid DESC) AS last,"
      "  row_number() OVER (PARTITION BY c.variable_id, (c.plant_ms - ?1) * ?3 / (?2 - ?1 + 1) ORDER BY c.number, c.rowid) AS low,"
      "  row_number() OVER (PARTITION BY c.variable_id, (c.plant_ms - ?1) * ?3 / (?2 - ?1 + 1) ORDER BY c.number DESC, c.rowid) AS high"
      " FROM changes c JOIN variables v ON v.id = c.variable_id WHERE c.plant_ms BETWEEN ?1 AND ?2 AND v.name IN (" +
      placeholders(variables.size()) +
      ")) WHERE first = 1 OR last = 1 OR low = 1 OR high = 1 ORDER BY plant_ms, id";
  Statement s = db_.prepare(sql);
  s.bind(1, fromPlantMs).bind(2, toPlantMs).bind(3, int64_t{width});
  int i = 4;
  for (const std::string& v : variables) s.bind(i++, std::string_view(v));
  while (s && s.step() == SQLITE_ROW) out.push_back(changeOf(s));
  return out;
}

std::vector<RunRecord> HistoryReader::runs(TimeRange range) {
  Statement s = db_.prepare(
      "SELECT output, start_plant_ms, end_plant_ms, slot, start_tick FROM runs WHERE start_plant_ms BETWEEN ? AND ? "
      "ORDER BY start_plant_ms, output");
  s.bind(1, range.fromPlantMs.value_or(kBefore)).bind(2, range.toPlantMs.value_or(kAfter));
  std::vector<RunRecord> out;
  while (s && s.step() == SQLITE_ROW) {
    RunRecord r{s.text(0), s.integer(1), std::nullopt, std::nullopt, static_cast<uint32_t>(s.integer(4))};
    if (!s.isNull(2)) r.endPlantMs = s.integer(2);
    if (!s.isNull(3)) r.slot = static_cast<int>(s.integer(3));
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<AuditRecord> HistoryReader::audit(std::size_t limit) {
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
  while (s && s.step() == SQLITE_ROW)
    out.push_back(AlarmRecord{s.text(2), 0, alarmStateFromName(s.text(3)).value_or(AlarmState::Normal), s.text(4), std::nullopt,
                              s.integer(0), s.integer(1), s.text(5)});
  return out;
}

std::vector<LogEntry> HistoryReader::log(TimeRange range, std::size_t limit) {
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
  Statement s = db_.prepare("SELECT min(t) FROM (SELECT min(plant_ms) AS t FROM changes UNION ALL SELECT min(plant_ms) FROM log)");
  if (!s || s.step() != SQLITE_ROW || s.isNull(0)) return std::nullopt;
  return s.integer(0);
}

}  // namespace host::history
