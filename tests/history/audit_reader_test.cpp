// The audit trail through the trace watcher's one path for forces, the reader's thinned trend,
// and the plant-time texts of --from/--to and the CSV.
// Threads: the test thread and the store's writer.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "host/history/audit_trail.h"
#include "host/history/history_export.h"
#include "host/history/history_reader.h"
#include "host/history/history_time.h"
#include "tests/support/scratch_dir.h"

namespace host::history {
namespace {

using namespace std::chrono_literals;
using orvante::test::ScratchDir;

// The store is returned with its writer already started, so the tests can post and flush at once;
// the short batch interval keeps those flushes quick.
std::unique_ptr<HistoryStore> openStore(const std::filesystem::path& file) {
  HistoryConfig c;
  c.file = file;
  c.batchInterval = 50ms;
  std::string note, error;
  auto store = HistoryStore::open(c, &note, &error);
  EXPECT_TRUE(store) << error;
  if (store) store->start();
  return store;
}

// Two forces, one release and three refusals make six audit rows; the force without a name adds
// none. The store is declared before the monitor and the trail that post to it, so it outlives
// both.
TEST(AuditTrail, RecordsWhoForcedReleasedAndWasRefusedAndRaisesRepeatedRefusals) {
  ScratchDir dir;
  auto store = openStore(dir.path() / "history.db");
  auto catalog = *VariableCatalog::parse("0,MANUAL_REQUEST,BOOL\n1,RUN_TIME,TIME\n", nullptr);
  AlarmMonitor alarms([&](const AlarmRecord& a) { store->post(a); }, [] { return std::pair<int64_t, int64_t>{1000, 2000}; });
  // The reading function answers FALSE every time, so an old value of TRUE can only come from an
  // earlier force. The three refusals further down just reach the bound of 3.
  AuditTrail audit(*store, alarms, [](const std::string&) { return std::optional<std::string>("FALSE"); }, RefusalBound{3, 60'000});
  TraceWatcher watcher(catalog, PlantClock::startingAtDay(0, 0, 0));
  watcher.setAudit(&audit);
  watcher.force(0, valueOfInteger(IecType::BOOL, 1), "modbus 127.0.0.1:5020");
  watcher.force(0, valueOfInteger(IecType::BOOL, 0), "console");
  watcher.force(1, valueOfTime(TimeValue{90, 0}));  // the host's own: not audited
  watcher.release({0}, "web 127.0.0.1");
  for (int i = 0; i < 3; ++i) watcher.refused("web 10.0.0.7", "CLOCK_SECONDS", "5", "fed by the host");
  // Posts are written by the store's own thread, so the reader may miss rows unless the flush
  // comes first.
  ASSERT_TRUE(store->flush(20s));
  std::string error;
  auto reader = HistoryReader::open(dir.path() / "history.db", &error);
  ASSERT_TRUE(reader) << error;
  const auto rows = reader->audit(100);
  ASSERT_EQ(rows.size(), 6u);
  // An accepted action ends in a bare bar because its reason stays empty; a release also leaves
  // the new value empty, giving FALSE||.
  auto line = [](const AuditRecord& a) {
    return a.who + "|" + a.action + "|" + a.variable + "|" + a.oldValue + "|" + a.newValue + "|" + (a.refused ? "refused " + a.reason : "");
  };
  EXPECT_EQ(line(rows[0]), "modbus 127.0.0.1:5020|force|MANUAL_REQUEST|FALSE|TRUE|");
  // The old value is what the first force set, not what the reading function says.
  EXPECT_EQ(line(rows[1]), "console|force|MANUAL_REQUEST|TRUE|FALSE|");
  EXPECT_EQ(line(rows[2]), "web 127.0.0.1|release|MANUAL_REQUEST|FALSE||");
  EXPECT_EQ(line(rows[5]), "web 10.0.0.7|force|CLOCK_SECONDS||5|refused fed by the host");
  EXPECT_EQ(rows[0].plantMs, 1000);
  EXPECT_EQ(alarms.count(), 1u);
  // The list holds normal alarms too, so 3 is a position among all alarms the monitor knows,
  // although only one is counted as raised.
  EXPECT_NE(alarms.list()[3].text.find("web 10.0.0.7"), std::string::npos) << alarms.list()[3].text;
}

TEST(HistoryReader, ATrendIsThinnedToTheWidthAndKeepsEveryStepsEnds) {
  ScratchDir dir;
  auto store = openStore(dir.path() / "history.db");
  // A square wave of one change a second for 3 hours, and a few changes of another variable.
  constexpr int kChanges = 3 * 3600;
  for (int i = 0; i < kChanges; ++i)
    store->post(ChangeRecord{"SUPPLY_OUT_1", int64_t{i} * 1000, 0, 0, i % 2 ? "TRUE" : "FALSE", double(i % 2)});
  // This change lies before the range asked for, so it can only show up as the value carried to
  // the range's start.
  store->post(ChangeRecord{"RUNS_LEFT", 5'000, 0, 0, "3", 3});
  // The 99 lasts 100 ms, far less than one point of the trend, which spans about 98 s.
  store->post(ChangeRecord{"RUNS_LEFT", 5'400'500, 0, 0, "99", 99});
  store->post(ChangeRecord{"RUNS_LEFT", 5'400'600, 0, 0, "2", 2});
  ASSERT_TRUE(store->flush(20s));
  std::string error;
  auto reader = HistoryReader::open(dir.path() / "history.db", &error);
  ASSERT_TRUE(reader) << error;
  const int width = 100;
  const auto rows = reader->trend({"SUPPLY_OUT_1", "RUNS_LEFT"}, 1'000'000, kChanges * 1000LL, width);
  std::size_t out1 = 0;
  bool spike = false, before = false;
  std::vector<std::set<std::string>> seen(width);
  // Both ends of the range count, hence the + 1: 10,800,000 - 1,000,000 + 1 = 9,800,001 ms. A
  // change at 1,100,000 falls in point 1, which starts at 1,098,000, as point 2 starts at
  // 1,196,000.
  const int64_t span = kChanges * 1000LL - 1'000'000 + 1;
  for (const StoredChange& c : rows) {
    if (c.variable == "SUPPLY_OUT_1") {
      ++out1;
      // The point whose span [from + span*p/width, from + span*(p+1)/width) holds the change.
      int p = width - 1;
      while (p > 0 && 1'000'000 + span * p / width > c.plantMs) --p;
      seen[static_cast<std::size_t>(p)].insert(c.value);
    }
    spike = spike || (c.variable == "RUNS_LEFT" && c.value == "99");
    before = before || (c.variable == "RUNS_LEFT" && c.plantMs == 1'000'000 && c.value == "3");
  }
  // At most 301 rows may stand for the 9,800 changes of the square wave in the range.
  EXPECT_LE(out1, std::size_t{3 * width + 1});
  // Each point covers some 98 alternating changes, so both TRUE and FALSE must survive the
  // thinning.
  for (int p = 0; p < width; ++p) EXPECT_EQ(seen[static_cast<std::size_t>(p)].size(), 2u) << "point " << p << " lost a value";
  EXPECT_TRUE(spike) << "a variable with few changes keeps all of them";
  EXPECT_TRUE(before) << "the value at the range's start is included";
  // The last row is the real change at 10,799,000; no row is added for the range's end.
  EXPECT_EQ(rows.back().plantMs, (kChanges - 1) * 1000LL);
}

TEST(PlantTime, FormsOfFromAndTo) {
  const int64_t day = daysFromCivil(2026, 12, 25) * 86'400'000;
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  };
  const Case cases[] = {
      {"2026-12-25T08:00", day + 8 * 3'600'000},
      {"2026-12-25 08:00:30", day + 8 * 3'600'000 + 30'000},
      {"2026-12-25T08:00:30.250", day + 8 * 3'600'000 + 30'250},
      {"08:15", day + 8 * 3'600'000 + 15 * 60'000},
      {"23:59:59", day + 86'399'000},
      {"2026-13-01T08:00", std::nullopt},
      {"24:00", std::nullopt},
      {"8 o'clock", std::nullopt},
      {"08:00junk", std::nullopt},
  };
  // The second argument supplies the day for a bare time of day. With noon as reference, 08:15 and
  // 23:59:59 both fall on that same day.
  for (const Case& c : cases) EXPECT_EQ(parsePlantTime(c.text, day + 12 * 3'600'000), c.ms) << c.text;
  EXPECT_EQ(parsePlantTime("08:00", std::nullopt), std::nullopt);
  EXPECT_EQ(isoPlantTime(day + 8 * 3'600'000 + 5), "2026-12-25T08:00:00.005");
}

TEST(HistoryCsv, HeaderFirstAndFieldsQuotedWhereNeeded) {
  std::ostringstream out;
  // The comma and quotes in the second value force quoting, with inner quotes doubled. The
  // trailing number of each change has no column.
  writeChangesCsv(out, {StoredChange{0, 0, 3, "SUPPLY_OUT_1", "TRUE", 1}, StoredChange{1, 0, 4, "NOTE", "'a,\"b\"'", 0}});
  EXPECT_EQ(out.str(),
            "plant_time,variable,value,cycle,utc_ms\n1970-01-01T00:00:00.000,SUPPLY_OUT_1,TRUE,3,0\n"
            "1970-01-01T00:00:00.001,NOTE,\"'a,\"\"b\"\"'\",4,0\n");
}

}  // namespace
}  // namespace host::history
