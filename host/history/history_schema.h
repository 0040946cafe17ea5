// The tables of history.db, written once: the writer creates them, the readers query them, the
// README shows them. Constant data; any thread.
#pragma once

#include <string_view>

namespace host::history {

inline constexpr std::string_view kHistoryFileName = "history.db";

// Times: *_plant_ms on the plant clock (local milliseconds since 1970-01-01), utc_ms the wall
// clock. Values as the console prints them; `number` the same as a number for trends.
inline constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS variables(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS changes(plant_ms INTEGER NOT NULL, utc_ms INTEGER NOT NULL, tick INTEGER NOT NULL,
  variable_id INTEGER NOT NULL REFERENCES variables(id), value TEXT NOT NULL, number REAL);
CREATE INDEX IF NOT EXISTS changes_by_variable ON changes(variable_id, plant_ms);
CREATE INDEX IF NOT EXISTS changes_by_time ON changes(plant_ms);
CREATE TABLE IF NOT EXISTS runs(output TEXT NOT NULL, start_plant_ms INTEGER NOT NULL, end_plant_ms INTEGER,
  length_ms INTEGER, slot INTEGER, start_tick INTEGER NOT NULL, PRIMARY KEY(output, start_plant_ms));
CREATE INDEX IF NOT EXISTS runs_by_time ON runs(start_plant_ms);
CREATE TABLE IF NOT EXISTS log(plant_ms INTEGER NOT NULL, utc_ms INTEGER NOT NULL, tick INTEGER NOT NULL,
  level INTEGER NOT NULL, number INTEGER NOT NULL, text TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS log_by_time ON log(plant_ms);
CREATE TABLE IF NOT EXISTS audit(plant_ms INTEGER NOT NULL, utc_ms INTEGER NOT NULL, who TEXT NOT NULL,
  action TEXT NOT NULL, variable TEXT NOT NULL, old_value TEXT NOT NULL, new_value TEXT NOT NULL,
  refused INTEGER NOT NULL, reason TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS audit_by_time ON audit(plant_ms);
CREATE TABLE IF NOT EXISTS alarm_events(plant_ms INTEGER NOT NULL, utc_ms INTEGER NOT NULL, name TEXT NOT NULL,
  state TEXT NOT NULL, text TEXT NOT NULL, by TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS alarm_events_by_time ON alarm_events(plant_ms);
CREATE TABLE IF NOT EXISTS alarms(name TEXT PRIMARY KEY, severity INTEGER NOT NULL, state TEXT NOT NULL,
  text TEXT NOT NULL, active_since_plant_ms INTEGER, changed_plant_ms INTEGER NOT NULL);
)sql";

// The tables pruned by age and size, with their time column; changes first (the most rows).
struct PrunedTable {
  std::string_view table;
  std::string_view timeColumn;
};
inline constexpr PrunedTable kPrunedTables[] = {
    {"changes", "plant_ms"}, {"log", "plant_ms"}, {"audit", "plant_ms"}, {"alarm_events", "plant_ms"},
    {"runs", "start_plant_ms"},
};

}  // namespace host::history
