// How orvante-host ends as a service: each stop signal and a broken or closed standard output
// stop it cleanly (the stop runs to "stopped") with a status that says why; a start or a stop
// that hangs in the module still ends the host within its stop bound.
// Threads: the test thread runs the host as a child process.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // GCC 12 and <regex> under the sanitizers
#include <gtest/gtest.h>

#include <signal.h>

#include "service_process.h"
#include "service_test_support.h"

namespace orvante::test {
namespace {

using namespace std::chrono_literals;

struct SignalCase {
  int signo;
  const char* name;
  int status;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class StopSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(StopSignal, StopsCleanlyWithAStatusThatSaysWhy) {
  const SignalCase c = GetParam();
  const auto dir = freshDirectory(std::string("signal-") + c.name);
  ServiceProcess host(Launch{hostArgs(dir / "state")});
  ASSERT_TRUE(host.waitErr("^running", 30s)) << host.errText();
  host.signal(c.signo);
  ASSERT_TRUE(host.waitErr(std::string("^stopping \\(") + c.name + "\\)$", 20s)) << host.errText();
  ASSERT_TRUE(host.waitErr("^stopped$", 20s)) << host.errText();  // after stopPLC: the final save ran
  EXPECT_EQ(host.waitExit(20s), c.status) << host.errText();
  EXPECT_TRUE(std::filesystem::exists(dir / "state" / "retain_buffer_file"));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         ::testing::Values(SignalCase{SIGTERM, "SIGTERM", 0}, SignalCase{SIGINT, "SIGINT", 0},
                                           SignalCase{SIGHUP, "SIGHUP", 129}, SignalCase{SIGPIPE, "SIGPIPE", 141}),
                         [](const auto& info) { return std::string(info.param.name); });

// Watch lines go to a pipe whose reader goes away (a `| head` that ended): the host stops as for
// SIGTERM, with status 141. With standard output closed from the start it does not start at all.
TEST(StopOutput, ABrokenPipeStopsTheHostCleanly) {
  const auto dir = freshDirectory("broken-pipe");
  ServiceProcess host(Launch{{"--state-dir", (dir / "state").string(), "--format", "json", "--no-python",
                        "--watch", "CLOCK_SECONDS"}});  // a watch line every second
  ASSERT_TRUE(host.waitErr("^running", 30s)) << host.errText();
  const auto firstLine = std::chrono::steady_clock::now() + 20s;
  // Standard output carries the log's JSON lines too: wait for the watch line itself.
  while (host.outText().find("CLOCK_SECONDS") == std::string::npos && std::chrono::steady_clock::now() < firstLine)
    host.waitErr("^$", 100ms);  // reads both streams meanwhile
  ASSERT_NE(host.outText().find("CLOCK_SECONDS"), std::string::npos) << host.errText();
  host.closeOutput();
  ASSERT_TRUE(host.waitErr("^stopping \\((SIGPIPE|standard output closed or broken)\\)$", 20s)) << host.errText();
  ASSERT_TRUE(host.waitErr("^stopped$", 20s)) << host.errText();
  EXPECT_EQ(host.waitExit(20s), 141) << host.errText();
}

TEST(StopOutput, AClosedStandardOutputStopsTheHostBeforeItsStart) {
  const auto dir = freshDirectory("closed-stdout");
  Launch launch{hostArgs(dir / "state")};
  launch.stdoutClosed = true;
  ServiceProcess host(launch);
  ASSERT_TRUE(host.waitErr("^stopped before the start \\(standard output closed or broken\\)$", 30s)) << host.errText();
  EXPECT_EQ(host.waitExit(20s), 141) << host.errText();
  // Descriptor 1 was kept taken: the lock file did not become the host's standard output.
  EXPECT_EQ(std::filesystem::file_size(dir / "state" / "orvante.lock"), std::to_string(host.pid()).size() + 1);
}

// The module hangs in startPLC or in stopPLC: SIGTERM still ends the host, after the bound.
struct HangCase {
  const char* name;
  const char* env;
  const char* waitFor;  // a line that says the host reached the hanging call
};

void PrintTo(const HangCase& c, std::ostream* os) { *os << c.name; }

class StopBound : public ::testing::TestWithParam<HangCase> {};

TEST_P(StopBound, AHangingModuleStillEndsTheHostAfterTheBound) {
  const HangCase c = GetParam();
  const auto dir = freshDirectory(std::string("hang-") + c.name);
  ServiceProcess host(Launch{stubArgs(dir / "state", {"--stop-timeout", "1s"}), {c.env}});
  ASSERT_TRUE(host.waitErr(c.waitFor, 30s)) << host.errText();
  const auto sent = std::chrono::steady_clock::now();
  host.signal(SIGTERM);
  ASSERT_TRUE(host.waitErr("did not stop within 1000 ms of SIGTERM; leaving without the final retain save", 20s))
      << host.errText();
  EXPECT_EQ(host.waitExit(20s), 124) << host.errText();
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1s);  // the stop had its whole bound
}

INSTANTIATE_TEST_SUITE_P(Hangs, StopBound,
                         ::testing::Values(HangCase{"start", "ORVANTE_STUB_START=block", "^stub: startPLC blocks$"},
                                           HangCase{"stop", "ORVANTE_STUB_STOP=block", "^running"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvante::test
