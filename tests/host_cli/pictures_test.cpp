// The pictures of a simulated day as the host writes them: the SVG chart of a chosen window with
// a detail panel per supply cycle, and the GTKWave save file next to the VCD.
// Threads: the test thread runs orvante-host as a child process.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // GCC 12 inside <regex> under the sanitizers
#include <gtest/gtest.h>

#include <regex>

#include "tests/integration/host_process.h"

namespace orvante::test {
namespace {

using namespace std::chrono_literals;

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(HostPictures, ChartWindowWithACyclePanelEach) {
  const auto dir = freshDirectory("pictures");
  // From 07:25 (the start-up delay ends 07:30) to 10:50, past the end of 10:00's cycle.
  HostProcess host({"--simulate", "3h25m", "--start-time", "07:25:00", "--quiet", "--svg", (dir / "morning.svg").string(),
                    "--svg-from", "07:30", "--svg-to", "10:30", "--vcd", (dir / "morning.vcd").string(), "--watch", "SUPPLY_OUT_1,SUPPLY_OUT_2,SUPPLY_OUT_3,RUN_TIMER.ET"});
  ASSERT_EQ(host.waitExit(120s), 0) << host.allOutput();
  const std::string svg = readFile(dir / "morning.svg");
  // 08:00, 09:00 and 10:00 have their cycles in the window; each has a panel and its three runs.
  EXPECT_EQ(count(svg, ">Cycle "), 3) << svg.substr(0, 2000);
  EXPECT_NE(svg.find(">Cycle C  10:00:01 to 10:44:01<"), std::string::npos);
  EXPECT_EQ(count(svg, "  to  "), 9);
  EXPECT_NE(svg.find("SUPPLY_OUT_3   10:40:01.060  to  10:44:01.080   240.020 s"), std::string::npos);
  EXPECT_TRUE(std::regex_search(svg, std::regex(R"(ORVANTE \d{4}-\d\d-\d\d 07:30 to \d{4}-\d\d-\d\d 10:30)")));
  // The timer's 4-minute ramps end at T#4m.
  EXPECT_GE(count(svg, ">T#4m<"), 3);
  const std::string gtkw = readFile(dir / "morning.gtkw");
  EXPECT_NE(gtkw.find("ORVANTE.SUPPLY_OUT_1\n@28\nORVANTE.SUPPLY_OUT_2\n@28\nORVANTE.SUPPLY_OUT_3\n@8420\nORVANTE.RUN_TIMER.ET\n"),
            std::string::npos)
      << gtkw;
  std::filesystem::remove_all(dir);
}

// Every output file is opened before the run: one that cannot be written ends the host at once,
// with status 1 and before any scan; a write that fails at the end (a full disk: /dev/full) is
// said and makes the status 1, never 0.
TEST(HostPictures, OutputFilesAreCheckedAtTheStartAndAFailedWriteIsNeverStatusZero) {
  const auto dir = freshDirectory("outputs");
  std::filesystem::create_directory(dir / "taken.gtkw");  // the save file's name is a directory
  struct Case {
    std::vector<std::string> args;
    std::string says;
    bool ranTheSimulation;
  };
  const std::vector<Case> cases = {
      {{"--svg", (dir / "none" / "day.svg").string()}, "--svg: cannot write " + (dir / "none" / "day.svg").string(), false},
      {{"--vcd", (dir / "none" / "day.vcd").string()}, "--vcd: cannot write " + (dir / "none" / "day.vcd").string(), false},
      {{"--vcd", (dir / "taken.vcd").string()}, "--vcd: cannot write " + (dir / "taken.gtkw").string(), false},
      {{"--svg", "/dev/full"}, "cannot write /dev/full", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--simulate", "10m", "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HostProcess host(args);
    ASSERT_EQ(host.waitExit(60s), 1) << c.says << "\n" << host.allOutput();
    EXPECT_TRUE(host.waitErr("^orvante-host: " + std::regex_replace(c.says, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"), 0s))
        << host.allOutput();
    EXPECT_EQ(host.waitOut("^simulated ", 0s).has_value(), c.ranTheSimulation) << host.allOutput();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvante::test
