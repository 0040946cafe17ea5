// The tests' shared child-process runner (tests/support/child_process.h), with /bin/sh as the
// child: nothing the child wrote before it ended is missed, the environment it is given is the
// one it sees, a program named without a path is found in PATH, lines are found by a pattern or
// by the test's own judge, and its exit status says how it ended.
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

namespace orvante::test {
namespace {

using namespace std::chrono_literals;

Launch shell(const std::string& script, std::vector<std::string> env = {}) {
  Launch l({"-c", script}, std::move(env));
  l.program = "/bin/sh";
  return l;
}

TEST(ChildProcess, EverythingWrittenBeforeTheExitIsRead) {
  // Far more than a pipe holds on each stream, written as fast as the shell can, and a last line
  // without its line feed: all of it is there once the exit is seen.
  ChildProcess child(shell("i=0; while [ $i -lt 20000 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done; "
                           "printf tail; printf errtail >&2"));
  ASSERT_EQ(child.waitExit(60s), 0);
  const auto& out = child.outLines();
  ASSERT_EQ(out.size(), 20001u);
  EXPECT_EQ(out.front(), "out0");
  EXPECT_EQ(out[19999], "out19999");
  EXPECT_EQ(out.back(), "tail");
  const auto& err = child.errLines();
  ASSERT_EQ(err.size(), 20001u);
  EXPECT_EQ(err.back(), "errtail");
}

TEST(ChildProcess, LinesAreFoundInOrderAndAStreamThatEndedIsNotWaitedFor) {
  ChildProcess child(shell("echo first; echo second; echo third"));
  EXPECT_EQ(child.waitOut("^s", 10s), "second");
  EXPECT_EQ(child.waitOut("^t", 10s), "third");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(child.waitOut("never", 30s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s) << "both streams had ended";
}

TEST(ChildProcess, TheEnvironmentAndTheStreamsAreTheLaunchs) {
  ChildProcess child(shell("echo \"$HOME|$ORVANTE_EXTRA\"; read line; echo \"got $line\"",
                           {"HOME=/nowhere", "ORVANTE_EXTRA=yes"}));
  EXPECT_EQ(child.waitOut("\\|", 10s), "/nowhere|yes");
  child.send("typed");
  EXPECT_EQ(child.waitOut("^got", 10s), "got typed");
  EXPECT_EQ(child.waitExit(10s), 0);

  Launch closed = shell("echo lost || exit 3");
  closed.stdoutClosed = true;
  ChildProcess noOutput(closed);
  EXPECT_EQ(noOutput.waitExit(10s), 3) << "a write to a closed standard output fails";
}

TEST(ChildProcess, AProgramNamedWithoutAPathIsFoundInPathAndLinesAreJudgedByTheTest) {
  Launch byName({"-c", "echo 'value 7'; echo 'value 12'; echo 'value 30'"});
  byName.program = "sh";
  ChildProcess child(byName);
  // The lines whose number exceeds 10: a judgement of the test's own, in order.
  const auto over10 = [](const std::string& line) { return line.rfind("value ", 0) == 0 && std::stoi(line.substr(6)) > 10; };
  EXPECT_EQ(child.waitOut(over10, 10s), "value 12");
  EXPECT_EQ(child.waitOut(over10, 10s), "value 30");
  EXPECT_EQ(child.waitOut(over10, 10s), std::nullopt);
  EXPECT_EQ(child.waitExit(10s), 0);

  Launch missing(std::vector<std::string>{});
  missing.program = "orvante-no-such-program";
  ChildProcess none(missing);
  EXPECT_EQ(none.waitExit(10s), 127) << "a name found nowhere in PATH";
}

TEST(ChildProcess, AKilledChildReportsItsSignalAndAHangingOneTimesOut) {
  ChildProcess child(shell("echo ready; exec sleep 30"));
  ASSERT_TRUE(child.waitOut("ready", 10s));
  EXPECT_EQ(child.waitExit(100ms), std::nullopt);
  child.signal(SIGTERM);
  EXPECT_EQ(child.waitExit(10s), 128 + SIGTERM);
}

}  // namespace
}  // namespace orvante::test
