// orvante-host --simulate: a simulated day gives the program's schedule exactly (nine slots,
// three runs each, 20 minutes apart, each its length plus one scan), and its VCD and SVG files
// are valid; scheduled commands and the machine-readable watch formats work on the virtual clock.
// Threads: the test thread runs orvante-host as a child process and reads its output.

// GCC 12 reports -Wmaybe-uninitialized inside <regex> and <functional> under the sanitizers (a
// known false positive of the compiler); the whole file is kept free of it.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <expat.h>
#include <gtest/gtest.h>

#include <regex>

#include "host_process.h"
#include "tests/host/vcd_check.h"

namespace orvante::test {
namespace {

using namespace std::chrono_literals;

struct RunRow {
  std::string output;
  int64_t startMs, endMs;
  bool operator==(const RunRow&) const = default;
};

std::ostream& operator<<(std::ostream& o, const RunRow& r) { return o << r.output << " " << r.startMs << ".." << r.endMs; }

int64_t msOfDay(const std::string& hhmmss) {
  return (std::stoll(hhmmss.substr(0, 2)) * 3600 + std::stoll(hhmmss.substr(3, 2)) * 60 + std::stoll(hhmmss.substr(6, 2))) * 1000 +
         std::stoll(hhmmss.substr(9, 3));
}

std::vector<RunRow> tableOf(HostProcess& host) {
  std::vector<RunRow> runs;
  const std::regex row(R"(^(SUPPLY_OUT_\d) +(\d\d:\d\d:\d\d\.\d{3})  (\d\d:\d\d:\d\d\.\d{3})  (\d+)\.(\d{3}) s$)");
  for (const std::string& line : host.outLines()) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    runs.push_back(RunRow{m[1], msOfDay(m[2]), msOfDay(m[3])});
    EXPECT_EQ(std::stoll(m[4]) * 1000 + std::stoll(m[5]), runs.back().endMs - runs.back().startMs) << line;
  }
  return runs;
}

// The program's timeline: slot k passes at T(k) + 1 s; the second run starts 1200 s and one
// scan after the first, the third 1200 s and two scans after the second; each run lasts
// D(k) and one scan.
std::vector<RunRow> scheduledDay() {
  const int64_t scan = 20;
  const int64_t slots[9][2] = {{28'800, 60}, {32'400, 60},  {36'000, 240}, {39'600, 120}, {43'200, 60},
                               {46'800, 300}, {50'400, 120}, {54'000, 240}, {57'600, 60}};
  std::vector<RunRow> runs;
  for (const auto& slot : slots) {
    int64_t start = (slot[0] + 1) * 1000;
    for (int i = 1; i <= 3; ++i) {
      runs.push_back(RunRow{"SUPPLY_OUT_" + std::to_string(i), start, start + slot[1] * 1000 + scan});
      start += 1'200'000 + i * scan;
    }
  }
  return runs;
}

std::string xmlError(const std::string& doc, int* paths) {
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, paths);
  XML_SetStartElementHandler(p, [](void* d, const XML_Char* name, const XML_Char**) {
    if (std::string(name) == "path") ++*static_cast<int*>(d);
  });
  std::string error;
  if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_ERROR)
    error = XML_ErrorString(XML_GetErrorCode(p));
  XML_ParserFree(p);
  return error;
}

// The day's events all lie between the start-up delay's end and the last run's end: the window
// from 07:54 (AUTO_MODE at 07:59, armed a second later) to 16:42 (the last run ends 16:41:01)
// holds every one of them, in a third of a whole day's scans (so the TSan build of this test
// takes well under a third of its deadline on two loaded cores).
constexpr int64_t kDayWindowStartMs = (7 * 3600 + 54 * 60) * 1000;

TEST(HostSimulation, ADayGivesTheProgramsScheduleAndValidTraceFiles) {
  const auto dir = freshDirectory("day");
  HostProcess host({"--simulate", "8h48m", "--start-time", "07:54:00", "--quiet", "--vcd", (dir / "day.vcd").string(),
                    "--svg", (dir / "day.svg").string()});
  ASSERT_EQ(host.waitExit(240s), 0) << host.allOutput();
  EXPECT_EQ(tableOf(host), scheduledDay()) << host.allOutput();
  EXPECT_TRUE(host.errLines().empty()) << host.allOutput();
  // A simulation leaves no retain file anywhere it was started.
  EXPECT_FALSE(std::filesystem::exists(dir / "retain_buffer_file"));

  host::testing::VcdDump vcd = host::testing::readVcd(readFile(dir / "day.vcd"));
  ASSERT_EQ(vcd.error, "");
  EXPECT_EQ(vcd.sections["$timescale"], "1 ms");
  std::set<std::string> names;
  for (auto& [code, name] : vcd.codeToName) names.insert(name);
  // The default watch: the outputs and the modes (the lamps only on request).
  EXPECT_EQ(names, (std::set<std::string>{"SUPPLY_OUT_1", "SUPPLY_OUT_2", "SUPPLY_OUT_3", "AUTO_MODE", "AUTO_ARMED",
                                          "MANUAL_MODE"}));
  // The outputs' value changes in the dump are the runs of the table, at their times of day.
  std::vector<RunRow> fromVcd;
  std::map<std::string, int64_t> on;
  for (const auto& [t, change] : vcd.changes) {
    const auto& [name, value] = change;
    if (name.rfind("SUPPLY_OUT_", 0) != 0) continue;
    if (value == "1") on[name] = kDayWindowStartMs + t;
    else if (on.count(name)) {
      fromVcd.push_back(RunRow{name, on[name], kDayWindowStartMs + t});
      on.erase(name);
    }
  }
  std::sort(fromVcd.begin(), fromVcd.end(), [](const RunRow& a, const RunRow& b) { return a.startMs < b.startMs; });
  EXPECT_EQ(fromVcd, scheduledDay());
  // Time 0 is the start; the save file next to the dump marks the nine cycles' first runs.
  EXPECT_NE(vcd.sections["$comment"].find("time 0 is "), std::string::npos);
  const std::string gtkw = readFile(dir / "day.gtkw");
  EXPECT_NE(gtkw.find("[dumpfile] \"" + (dir / "day.vcd").string() + "\""), std::string::npos) << gtkw;
  std::string markers;
  for (const RunRow& r : scheduledDay()) {
    if (r.output == "SUPPLY_OUT_1") markers += " " + std::to_string(r.startMs - kDayWindowStartMs);
  }
  EXPECT_NE(gtkw.find(markers + " -1 "), std::string::npos) << markers << "\n" << gtkw;

  int paths = 0;
  EXPECT_EQ(xmlError(readFile(dir / "day.svg"), &paths), "");
  EXPECT_EQ(paths, 6 * (1 + 9));  // six rows in the overview and in each cycle's panel
  std::filesystem::remove_all(dir);
}

TEST(HostSimulation, ScheduledManualRequestStartsOneManualRun) {
  HostProcess host({"--simulate", "10m", "--quiet", "--at", "00:01:00 force MANUAL_REQUEST TRUE", "--at",
                    "00:02:30 release"});
  ASSERT_EQ(host.waitExit(60s), 0) << host.allOutput();
  // The request is forced before the first scan of 00:01:00, which sets manual mode and starts
  // a 60 s run at once; the schedule never runs in manual mode.
  EXPECT_EQ(tableOf(host), (std::vector<RunRow>{{"SUPPLY_OUT_1", 60'000, 120'020}})) << host.allOutput();
  EXPECT_TRUE(host.waitOut("^forced MANUAL_REQUEST = TRUE$", 1s));
  EXPECT_TRUE(host.waitOut("^released all forces$", 1s));
}

TEST(HostSimulation, WatchLinesAsCsvAndJson) {
  HostProcess csv({"--simulate", "2s", "--format", "csv", "--watch", "SUPPLY_OUT_1,RUN_TIMER.PT"});
  ASSERT_EQ(csv.waitExit(60s), 0) << csv.allOutput();
  ASSERT_GE(csv.outLines().size(), 3u) << csv.allOutput();
  EXPECT_EQ(csv.outLines()[0], "time,cycle,variable,type,value");
  EXPECT_TRUE(std::regex_match(csv.outLines()[1], std::regex(R"(^\d{4}-\d\d-\d\d 00:00:00\.020,1,SUPPLY_OUT_1,BOOL,FALSE$)")))
      << csv.outLines()[1];
  EXPECT_TRUE(std::regex_match(csv.outLines()[2], std::regex(R"(^.*,1,RUN_TIMER\.PT,TIME,T#0s$)"))) << csv.outLines()[2];
  // Messages for people go to standard error when standard output carries data.
  EXPECT_TRUE(csv.waitErr("^simulated 100 scans", 1s)) << csv.allOutput();

  HostProcess json({"--simulate", "1s", "--format", "json", "--watch", "MANUAL_MODE,RUNS_LEFT"});
  ASSERT_EQ(json.waitExit(60s), 0) << json.allOutput();
  ASSERT_EQ(json.outLines().size(), 2u) << json.allOutput();
  // The lines of one cycle come in variable (index) order: RUNS_LEFT is row 5, MANUAL_MODE 34.
  EXPECT_TRUE(std::regex_match(json.outLines()[0], std::regex(R"(^\{"type":"watch","time":"[-0-9]+ 00:00:00\.020","cycle":1,"variable":"RUNS_LEFT","datatype":"INT","value":0\}$)")))
      << json.outLines()[0];
  EXPECT_TRUE(std::regex_match(json.outLines()[1], std::regex(R"(^\{"type":"watch",.*"cycle":1,"variable":"MANUAL_MODE","datatype":"BOOL","value":false\}$)")))
      << json.outLines()[1];
}

}  // namespace
}  // namespace orvante::test
