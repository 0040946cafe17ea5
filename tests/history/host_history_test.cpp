// The plant's history as an operator meets it: orvante-host run as a child process on a
// state directory of its own, then history.db read with SQLite. A simulation records every
// supply run once; a forced fault raises MISSED_RUN at the slot's time and the audit holds the
// force; SIGKILL at random moments leaves a sound database that holds every change up to its
// last batch; a full disk raises the history's alarm while the cycle runs on; a damaged file
// is moved aside at the start; the export works beside a running host, as do the console's
// history, ack and audit.
// Threads: the test thread runs the host and reads the database.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // GCC 12 inside <regex> under the sanitizers
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "tests/integration/host_process.h"

namespace orvante::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Rows of a query, each row its columns joined by '|'.
std::vector<std::string> query(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return {"open failed"};
  }
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) rows.push_back(std::string("error: ") + sqlite3_errmsg(h));
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(s); ++c) {
      const unsigned char* t = sqlite3_column_text(s, c);
      row += (c ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    rows.push_back(row);
  }
  sqlite3_finalize(s);
  sqlite3_close(h);
  return rows;
}

std::vector<std::string> supplyTableRows(HostProcess& host) {
  std::vector<std::string> rows;
  for (const std::string& l : host.outLines())
    if (l.rfind("SUPPLY_OUT_", 0) == 0) rows.push_back(l);
  return rows;
}

TEST(HostHistory, ASimulationRecordsEverySupplyRunOnce) {
  const fs::path dir = freshDirectory("history-sim");
  // 07:54 to 10:46: the first three slots (the third with 240 s runs), in an eighth of a day's
  // scans (a whole simulated week is shown in docs/performance.md's history section).
  HostProcess host({"--simulate", "2h52m", "--start-time", "07:54:00", "--quiet", "--state-dir", dir.string()});
  ASSERT_EQ(host.waitExit(120s), 0) << host.allOutput();
  const std::vector<std::string> table = supplyTableRows(host);
  ASSERT_EQ(table.size(), 9u) << host.allOutput();
  const fs::path db = dir / "history.db";
  const auto runs = query(db, "SELECT output, length_ms, slot FROM runs ORDER BY start_plant_ms");
  ASSERT_EQ(runs.size(), table.size());
  // The same runs as the printed table, in the same order, each with its slot.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].substr(0, 12), table[i].substr(0, 12)) << i;
    EXPECT_EQ(runs[i].substr(runs[i].rfind('|') + 1), std::to_string(i / 3 + 1)) << runs[i];
  }
  EXPECT_EQ(query(db, "SELECT count(*) FROM (SELECT DISTINCT output, start_plant_ms FROM runs)"), std::vector<std::string>{"9"});
  // One change row per change of an output: an on and an off per run (their first values FALSE).
  EXPECT_EQ(query(db, "SELECT count(*) FROM changes c JOIN variables v ON v.id = c.variable_id WHERE v.name LIKE 'SUPPLY_OUT_%' AND c.value = 'TRUE'"),
            std::vector<std::string>{"9"});
  EXPECT_EQ(query(db, "SELECT count(*) FROM alarms WHERE state != 'normal'"), std::vector<std::string>{"0"});
  // The export: header first, one row per change in time order.
  const fs::path csv = dir / "out.csv";
  HostProcess exporter({"--history-export", csv.string(), "--state-dir", dir.string(), "--from", "08:00", "--to", "09:00"});
  ASSERT_EQ(exporter.waitExit(30s), 0) << exporter.allOutput();
  std::ifstream in(csv);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line.rfind("plant_time,variable,value", 0), 0u) << line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) { return a.substr(0, 23) < b.substr(0, 23); }));
  EXPECT_TRUE(std::regex_match(lines.front(), std::regex(R"(\d{4}-\d\d-\d\dT08:00:0\d\.\d{3},\w+,(TRUE|FALSE|\d+),.*)"))) << lines.front();
  const auto inRange = query(db, "SELECT count(*) FROM changes WHERE plant_ms % 86400000 BETWEEN 28800000 AND 32400000");
  EXPECT_EQ(std::to_string(lines.size()), inRange.at(0));
}

TEST(HostHistory, AManualRequestInTheStartUpDelayRaisesMissedRunAtTheSlotAndTheAuditHoldsTheForce) {
  const fs::path dir = freshDirectory("history-fault");
  HostProcess host({"--simulate", "1h30m", "--start-time", "07:00:00", "--quiet", "--state-dir", dir.string(), "--at",
                    "07:01:00 force MANUAL_REQUEST TRUE"});
  ASSERT_EQ(host.waitExit(120s), 0) << host.allOutput();
  const fs::path db = dir / "history.db";
  // Slot 1 at 08:00 with a grace of 10 s: active from the first cycle at 08:00:10.000.
  const auto events = query(db, "SELECT strftime('%H:%M:%f', plant_ms / 1000.0, 'unixepoch'), state, text FROM alarm_events WHERE name = 'MISSED_RUN'");
  ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0].substr(0, 28), "08:00:10.000|active-unacked|") << events[0];
  EXPECT_NE(events[0].find("slot 1 (08:00) passed without its run (the program is in manual mode)"), std::string::npos) << events[0];
  EXPECT_EQ(query(db, "SELECT state FROM alarms WHERE name = 'MISSED_RUN'"), std::vector<std::string>{"active-unacked"});
  // Stamped with the newest cycle's plant time when the --at command ran at 07:01:00.
  const auto audit = query(db, "SELECT (plant_ms % 86400000) BETWEEN 25259960 AND 25260000, who, action, variable, new_value, refused FROM audit");
  EXPECT_EQ(audit, std::vector<std::string>{"1|console|force|MANUAL_REQUEST|TRUE|0"});
  // The manual run it started is a run without a slot.
  EXPECT_EQ(query(db, "SELECT output, slot FROM runs"), std::vector<std::string>{"SUPPLY_OUT_1|NULL"});
}

TEST(HostHistory, SigkillAtRandomMomentsLeavesASoundDatabaseWithEveryCommittedChange) {
  // 20 rounds here; scripts/history-kill-test runs 100.
  const int rounds = std::getenv("ORVANTE_KILL_ROUNDS") ? std::atoi(std::getenv("ORVANTE_KILL_ROUNDS")) : 20;
  const fs::path dir = freshDirectory("history-kill");
  const fs::path db = dir / "history.db";
  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 random(seed);
  std::size_t committed = 0;
  for (int round = 0; round < rounds; ++round) {
    {
      // The lamps blink every half second while the program waits: a change every 500 ms.
      HostProcess host({"--state-dir", dir.string(), "--quiet", "--history-vars", "STATUS_LAMP,SUPPLY_LAMP"});
      ASSERT_TRUE(host.waitOut("^running; ", 20s)) << host.allOutput();
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 1200)(random)));
      host.signal(SIGKILL);
      ASSERT_EQ(host.waitExit(20s), 128 + SIGKILL);
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    ASSERT_EQ(query(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // Within one host's life (its cycle numbers rise) a lamp's rows alternate: no change
    // before the last committed batch is missing.
    const auto rows = query(db, "SELECT c.tick, c.value FROM changes c JOIN variables v ON v.id = c.variable_id "
                                "WHERE v.name = 'STATUS_LAMP' ORDER BY c.rowid");
    ASSERT_GE(rows.size(), committed) << "rows committed before were lost";
    committed = rows.size();
    for (std::size_t i = 1; i < rows.size(); ++i) {
      const long tick = std::stol(rows[i]), lastTick = std::stol(rows[i - 1]);
      if (tick <= lastTick) continue;  // a new host's first value
      ASSERT_NE(rows[i].substr(rows[i].find('|')), rows[i - 1].substr(rows[i - 1].find('|'))) << "a change is missing before row " << i;
    }
  }
  EXPECT_GT(committed, 0u);
}

TEST(HostHistory, ADamagedDatabaseIsMovedAsideAndTheExportAndTheConsoleReadTheNewOne) {
  const fs::path dir = freshDirectory("history-damaged");
  std::ofstream(dir / "history.db", std::ios::binary) << std::string(10000, '#');
  HostProcess host({"--state-dir", dir.string(), "--quiet", "--history-vars", "STATUS_LAMP,MANUAL_REQUEST"});
  ASSERT_TRUE(host.waitOut(R"(history\.db was damaged .*: moved aside to history\.db\.corrupt-\d{8}T\d{6}Z; a new history starts)", 20s))
      << host.allOutput();
  ASSERT_TRUE(host.waitOut("^running; ", 20s)) << host.allOutput();
  const fs::path csv = dir / "lamps.csv";
  auto exportedRows = [&] {
    HostProcess exporter({"--history-export", csv.string(), "--state-dir", dir.string()});
    if (exporter.waitExit(30s) != 0) return std::size_t{0};
    std::ifstream in(csv);
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l.find(",STATUS_LAMP,") != std::string::npos;
    return n;
  };
  // The lamp's changes reach the file batch by batch while the host runs on.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::size_t rows = 0;
  while ((rows = exportedRows()) < 3 && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_GE(rows, 3u);
  // The console's commands on the same history.
  host.send("history STATUS_LAMP");
  EXPECT_TRUE(host.waitOut(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}  #\d+  (TRUE|FALSE)$)", 10s)) << host.allOutput();
  host.send("history NO_SUCH");
  EXPECT_TRUE(host.waitErr("^error: unknown variable 'NO_SUCH'", 10s)) << host.allOutput();
  host.send("force MANUAL_REQUEST TRUE");
  host.send("ack all");
  EXPECT_TRUE(host.waitOut("^(acknowledged ALL|nothing to acknowledge)$", 10s)) << host.allOutput();
  host.send("audit 2");
  EXPECT_TRUE(host.waitOut(R"(^\S+  console  force MANUAL_REQUEST  FALSE -> TRUE$)", 10s)) << host.allOutput();
  EXPECT_TRUE(host.waitOut(R"(^\S+  console  ack ALL)", 10s)) << host.allOutput();
  host.send("quit");
  EXPECT_EQ(host.waitExit(30s), 0) << host.allOutput();
}

TEST(HostHistory, AFullDiskRaisesTheHistoryAlarmAndTheCycleRunsOn) {
  const fs::path dir = freshDirectory("history-full");
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "): needs root and mount rights";
  struct Unmount {
    fs::path dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir};
  HostProcess host({"--state-dir", dir.string(), "--history-vars", "STATUS_LAMP", "--watch", "STATUS_LAMP"});
  ASSERT_TRUE(host.waitOut("^running; ", 20s)) << host.allOutput();
  ASSERT_TRUE(host.waitOut("STATUS_LAMP", 20s)) << host.allOutput();
  // Fill what is left of the disk.
  {
    std::ofstream filler(dir / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 512 && filler; ++i) filler.write(block.data(), block.size()), filler.flush();
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool raised = false;
  while (!raised && std::chrono::steady_clock::now() < deadline) {
    host.send("alarms");
    raised = host.waitOut("^HISTORY_WRITE_FAILING  active-unacked  since .*the history cannot be written", 1s).has_value();
  }
  ASSERT_TRUE(raised) << host.allOutput();
  // The retain saves fail on the same disk: the module's log message raises their alarm.
  bool retain = false;
  while (!retain && std::chrono::steady_clock::now() < deadline + 10s) {
    host.send("alarms");
    retain = host.waitOut("^RETAIN_SAVE_FAILING  active-unacked  since .*Retain save failed: ", 1s).has_value();
  }
  EXPECT_TRUE(retain) << host.allOutput();
  // The cycle runs on: the lamp keeps blinking on the watch.
  ASSERT_TRUE(host.waitOut("STATUS_LAMP", 5s)) << host.allOutput();
  ASSERT_TRUE(host.waitOut("STATUS_LAMP", 5s)) << host.allOutput();
  // Room again: the next batch goes through and the alarm clears, waiting for its ack.
  fs::remove(dir / "filler");
  bool cleared = false;
  const auto again = std::chrono::steady_clock::now() + 20s;
  while (!cleared && std::chrono::steady_clock::now() < again) {
    host.send("alarms");
    cleared = host.waitOut("^HISTORY_WRITE_FAILING  cleared-unacked", 1s).has_value();
  }
  EXPECT_TRUE(cleared) << host.allOutput();
  host.send("quit");
  EXPECT_EQ(host.waitExit(30s), 0) << host.allOutput();
}

}  // namespace
}  // namespace orvante::test
