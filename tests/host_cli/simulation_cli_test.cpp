// Simulations as a user runs them: a run cut short by a signal or by the quit command says so,
// marks its table incomplete and ends with 128 + the signal (0 for quit); a run longer than a
// day shows a progress line on a terminal and none through pipes.
// Threads: the test thread runs orvante-host as a child process and reads its output.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // GCC 12 inside <regex> under the sanitizers
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "tests/host_cli/pty_process.h"
#include "tests/integration/host_process.h"

namespace orvante::test {
namespace {

using namespace std::chrono_literals;

struct Cut {
  int signal;
  int status;
  const char* why;
};

class SimulationCutShort : public ::testing::TestWithParam<Cut> {};

TEST_P(SimulationCutShort, SaysSoAndEndsWithTheSignalsStatus) {
  // Thirty days take minutes: the signal comes long before the end.
  HostProcess host({"--simulate", "30d", "--quiet"});
  ASSERT_TRUE(host.waitOut("^simulating 30d from ", 20s)) << host.allOutput();
  host.signal(GetParam().signal);
  ASSERT_EQ(host.waitExit(60s), GetParam().status) << host.allOutput();
  EXPECT_TRUE(host.waitErr(std::string("^orvante-host: simulation ") + GetParam().why +
                               R"( at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}, after .* of 30d$)",
                           0s))
      << host.allOutput();
  EXPECT_TRUE(host.waitOut(R"(^Supply runs \(incomplete: the simulation stopped at \d{4}-\d\d-\d\d )", 0s)) << host.allOutput();
}

INSTANTIATE_TEST_SUITE_P(Signals, SimulationCutShort,
                         ::testing::Values(Cut{SIGINT, 130, "interrupted by SIGINT"}, Cut{SIGTERM, 143, "stopped by SIGTERM"}));

TEST(SimulationCutShort, ByTheQuitCommandEndsWithZero) {
  // From 07:54 (the start-up delay ends 07:59, before the 08:00 slot) to the quit at 09:30.
  HostProcess host({"--simulate", "1d", "--start-time", "07:54:00", "--quiet", "--at", "09:30:00 quit"});
  ASSERT_EQ(host.waitExit(120s), 0) << host.allOutput();
  EXPECT_TRUE(host.waitErr(R"(^orvante-host: simulation stopped by the quit command at \d{4}-\d\d-\d\d 09:30:00\.\d{3}, after 1h36m of 1d$)", 0s))
      << host.allOutput();
  EXPECT_TRUE(host.waitOut(R"(^Supply runs \(incomplete: the simulation stopped at .* 09:30:00\.\d{3}\):$)", 0s)) << host.allOutput();
  // The runs before the stop are all there: 08:00's three and the first two of 09:00's (the
  // third starts at 09:40).
  int rows = 0;
  for (const std::string& l : host.outLines()) rows += l.rfind("SUPPLY_OUT_", 0) == 0;
  EXPECT_EQ(rows, 5) << host.allOutput();
}

TEST(SimulationProgress, ShownOnATerminalForMoreThanADay) {
  // Just over a day: the shortest run that gets the line (it shows from its first update on).
  PtyProcess host({"--simulate", "25h", "--quiet"});
  ASSERT_TRUE(host.started());
  ASSERT_EQ(host.waitExit(300s), 0) << host.screen();
  const std::regex line(R"(\r\x1b\[Ksimulated \d{4}-\d\d-\d\d \d\d:\d\d +\d+ %  \d+\.\d M scans/s  \d+ s left)");
  EXPECT_TRUE(std::regex_search(host.screen(), line)) << host.screen();
  // The line is taken away before the summary and the table.
  const std::size_t summary = host.screen().find("simulated 4500000 scans");
  ASSERT_NE(summary, std::string::npos) << host.screen();
  const std::size_t lastProgress = host.screen().rfind("scans/s", summary);
  ASSERT_NE(lastProgress, std::string::npos);
  EXPECT_NE(host.screen().find("\r\x1b[K", lastProgress), std::string::npos) << host.screen();
  EXPECT_LT(host.screen().find("\r\x1b[K", lastProgress), summary) << host.screen();
}

TEST(SimulationProgress, NotShownThroughPipes) {
  HostProcess host({"--simulate", "25h", "--quiet"});
  ASSERT_EQ(host.waitExit(300s), 0) << host.allOutput();
  EXPECT_EQ(host.errLines(), std::vector<std::string>{}) << host.allOutput();
  EXPECT_TRUE(host.waitOut("^simulated 4500000 scans ", 0s)) << host.allOutput();
}

}  // namespace
}  // namespace orvante::test
