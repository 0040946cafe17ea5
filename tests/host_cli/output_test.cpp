// What the host prints: logs filtered by --log-level, JSON log lines next to JSON watch lines,
// echoed input cut and escaped, the one console line that explains the first-run warning, and
// scripts/run-host telling its build and then the start.
// Threads: the test thread runs orvante-host (or the script) as a child process.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // GCC 12 inside <regex> under the sanitizers
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "tests/integration/host_process.h"

namespace orvante::test {
namespace {

using namespace std::chrono_literals;

int countLines(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

TEST(HostOutput, LogLevelFiltersWhatIsPrinted) {
  const auto dir = freshDirectory("loglevel");
  HostProcess host({"--state-dir", dir.string(), "--duration", "60s", "--quiet", "--log-level", "INFO"});
  ASSERT_TRUE(host.waitOut("^running; ", 20s)) << host.allOutput();
  host.send("log debug hidden-debug-line");
  host.send("log info shown-info-line");
  host.send("log critical shown-critical-line");
  // Each level has a ring of its own, so the two shown lines may come in either order; the
  // printer's last poll at the stop has printed whatever the rings hold.
  host.send("quit");
  ASSERT_EQ(host.waitExit(30s), 0) << host.allOutput();
  const std::vector<std::string> lines = host.outLines();
  auto matching = [&](const char* pattern) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return std::regex_match(l, std::regex(pattern)); });
  };
  EXPECT_EQ(matching(R"(^\[CRITICAL\] .*shown-critical-line$)"), 1) << host.allOutput();
  EXPECT_EQ(matching(R"(^\[INFO\] .*shown-info-line$)"), 1) << host.allOutput();
  EXPECT_EQ(countLines(host.outLines(), "hidden-debug-line"), 0) << host.allOutput();
  std::filesystem::remove_all(dir);
}

TEST(HostOutput, JsonFormatGivesLogLinesAType) {
  const auto dir = freshDirectory("jsonlog");
  HostProcess host({"--state-dir", dir.string(), "--duration", "60s", "--format", "json", "--watch", "AUTO_MODE"});
  ASSERT_TRUE(host.waitErr("^running; ", 20s)) << host.allOutput();
  host.send("log warning pump \"7\" late");
  ASSERT_TRUE(host.waitOut(R"(^\{"type":"log","level":"WARNING","time":"[-0-9]+ [:.0-9]+","cycle":\d+,"number":\d+,"message":"pump \\"7\\" late"\}$)", 10s))
      << host.allOutput();
  host.send("quit");
  ASSERT_EQ(host.waitExit(30s), 0) << host.allOutput();
  // Standard output is all JSON lines, each saying what it is.
  ASSERT_FALSE(host.outLines().empty());
  for (const std::string& l : host.outLines())
    EXPECT_TRUE(std::regex_match(l, std::regex(R"re(^\{"type":"(watch|log)",.*\}$)re"))) << l;
  EXPECT_GE(countLines(host.outLines(), R"("type":"watch")"), 1) << host.allOutput();
  std::filesystem::remove_all(dir);
}

TEST(HostOutput, EchoedInputIsCutAndEscaped) {
  const auto dir = freshDirectory("echo");
  HostProcess host({"--state-dir", dir.string(), "--duration", "60s", "--quiet"});
  ASSERT_TRUE(host.waitOut("^running; ", 20s)) << host.allOutput();
  host.send("force RUNS_LEFT " + std::string(100'000, '9') + "\x01");
  host.send(std::string("\x1b]0;title\x07") + std::string(50'000, 'z'));
  std::optional<std::string> value = host.waitErr("^error: bad value ", 10s);
  std::optional<std::string> command = host.waitErr("^error: unknown command ", 10s);
  ASSERT_TRUE(value && command) << host.allOutput();
  for (const std::string* line : {&*value, &*command}) {
    EXPECT_LT(line->size(), 400u) << *line;
    for (char c : *line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << *line;
    EXPECT_NE(line->find(" more bytes)"), std::string::npos) << *line;
  }
  EXPECT_NE(command->find("'\\x1b]0;title\\x07zz"), std::string::npos) << *command;
  host.send("quit");
  EXPECT_EQ(host.waitExit(30s), 0) << host.allOutput();
  std::filesystem::remove_all(dir);
}

TEST(HostOutput, FirstRunWarningIsExplainedOnce) {
  const auto dir = freshDirectory("firstrun");
  const std::string warning = "RETAIN memory invalid - defaults used";
  struct Run {
    std::string plcId;
    const char* note;  // nullptr: no warning and no note
  };
  for (const Run& run : {Run{"C0FFEE", "has no retain file yet (a new state directory)"}, Run{"C0FFEE", nullptr},
                         Run{"BEEF", "belongs to a program of another identity (PLC_ID BEEF now)"}}) {
    HostProcess host({"--state-dir", dir.string(), "--duration", "1s", "--quiet", "--plc-id", run.plcId});
    ASSERT_EQ(host.waitExit(30s), 0) << host.allOutput();
    const std::vector<std::string>& out = host.outLines();
    EXPECT_EQ(countLines(out, warning), run.note ? 1 : 0) << host.allOutput();
    EXPECT_EQ(countLines(out, "note: "), run.note ? 1 : 0) << host.allOutput();
    if (!run.note) continue;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i].find(warning) == std::string::npos) continue;
      ASSERT_LT(i + 1, out.size());
      EXPECT_NE(out[i + 1].find(run.note), std::string::npos) << out[i + 1];
    }
    // The module's log keeps its own words: the note is not in it.
    EXPECT_EQ(countLines(out, "note: ") + countLines(out, warning), 2);
  }
  std::filesystem::remove_all(dir);
}

// scripts/run-host on the test's own build: the build's progress, then the start, then the host.
TEST(RunHostScript, TellsTheBuildAndThenTheStart) {
  const std::string command = "ORVANTE_BUILD_DIR='" ORVANTE_BINARY_DIR "' HOME='" +
                              freshDirectory("runhost").string() + "' XDG_DATA_HOME= '" ORVANTE_SOURCE_DIR
                              "/scripts/run-host' 1s --quiet 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> lines;
  char buf[4096];
  while (fgets(buf, sizeof buf, pipe)) lines.emplace_back(buf);
  ASSERT_EQ(pclose(pipe), 0);
  std::string all;
  for (const std::string& l : lines) all += l;
  const std::size_t building = all.find("run-host: building the module and the host in ");
  const std::size_t ninja = all.find("ninja: ");
  const std::size_t starting = all.find("run-host: build done; starting ");
  const std::size_t host = all.find("orvante-host: module ");
  ASSERT_NE(building, std::string::npos) << all;
  ASSERT_NE(ninja, std::string::npos) << all;
  ASSERT_NE(starting, std::string::npos) << all;
  ASSERT_NE(host, std::string::npos) << all;
  EXPECT_LT(building, ninja);
  EXPECT_LT(ninja, starting);
  EXPECT_LT(starting, host);
  EXPECT_NE(all.find("--duration 1s --quiet"), std::string::npos) << all;
}

}  // namespace
}  // namespace orvante::test
