// The console as an operator and a script meet it: on a terminal a prompt, editing, history and
// completion, with watch lines written above the line being typed; through pipes the plain line
// protocol with nothing added; the commands that list variables and forces and release some.
// Threads: the test thread runs orvante-host as a child process and reads its output.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // GCC 12 inside <regex> under the sanitizers
#include <gtest/gtest.h>

#include "tests/integration/host_process.h"
#include "tests/host_cli/pty_process.h"

namespace orvante::test {
namespace {

using namespace std::chrono_literals;

TEST(HostConsole, TerminalLineSurvivesWatchLinesAndKeepsItsHistory) {
  const auto dir = freshDirectory("terminal");
  // STATUS_LAMP blinks while the program waits for its start-up delay: a watch line every
  // half second or so, arriving while a command is being typed.
  PtyProcess host({"--state-dir", dir.string(), "--watch", "STATUS_LAMP", "--duration", "120s"});
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(host.waitFor("orvante> ", 20s)) << host.screen();
  ASSERT_TRUE(host.waitForEditorMode(10s)) << host.screen();
  host.type("vars SUPPLY_O");
  std::optional<std::size_t> typed = host.waitFor("orvante> vars SUPPLY_O", 10s);
  ASSERT_TRUE(typed) << host.screen();
  // A watch line comes: the typed line is cleared, the line written, and the prompt with the
  // typed text drawn again below it. Other lines (the first run's log line and its note) may
  // come first; each is written the same way.
  bool sawWatchLine = false;
  std::size_t from = *typed;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!sawWatchLine && std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::optional<std::size_t> cleared = host.waitFor("\r\033[J", left, from);
    ASSERT_TRUE(cleared) << host.screen();
    std::optional<std::size_t> redrawn = host.waitFor("\r\norvante> vars SUPPLY_O", left, *cleared);
    ASSERT_TRUE(redrawn) << host.screen();
    const std::string between = host.screen().substr(*cleared + 3, *redrawn - *cleared - 3);
    EXPECT_EQ(between.find("orvante>"), std::string::npos) << between;
    sawWatchLine = between.find("STATUS_LAMP = ") != std::string::npos;
    from = *redrawn + 1;
  }
  ASSERT_TRUE(sawWatchLine) << host.screen();

  host.type("UT_1\r");
  std::optional<std::size_t> reply = host.waitFor("SUPPLY_OUT_1  BOOL    FALSE", 10s);
  ASSERT_TRUE(reply) << host.screen();
  // Keys go in once the prompt is back, as a person types them: while a command runs the
  // terminal is not in the editor's mode, and a Ctrl-D typed then would reach it as a NUL.
  auto promptAfter = [&](std::size_t at) {
    std::optional<std::size_t> prompt = host.waitFor("orvante> ", 10s, at);
    if (prompt && !host.waitForEditorMode(10s)) return std::optional<std::size_t>();
    return prompt;
  };
  std::optional<std::size_t> prompt = promptAfter(*reply);
  ASSERT_TRUE(prompt) << host.screen();
  // Up arrow brings the last command back; Enter runs it again.
  host.type("\033[A\r");
  reply = host.waitFor("SUPPLY_OUT_1  BOOL    FALSE", 10s, *prompt);
  ASSERT_TRUE(reply) << host.screen();
  ASSERT_TRUE(prompt = promptAfter(*reply)) << host.screen();
  // Tab completes a command and a variable name.
  host.type("forc\t MANUAL_REQ\tTRUE\r");
  reply = host.waitFor("forced MANUAL_REQUEST = TRUE", 10s, *prompt);
  ASSERT_TRUE(reply) << host.screen();
  ASSERT_TRUE(promptAfter(*reply)) << host.screen();
  // Ctrl-D at the prompt leaves.
  host.type("\004");
  EXPECT_EQ(host.waitExit(30s), 0) << host.screen();
  EXPECT_NE(host.screen().find("stopped"), std::string::npos) << host.screen();
  std::filesystem::remove_all(dir);
}

TEST(HostConsole, PipesGetThePlainLineProtocol) {
  const auto dir = freshDirectory("plain");
  HostProcess host({"--state-dir", dir.string(), "--duration", "60s", "--watch", "STATUS_LAMP"});
  ASSERT_TRUE(host.waitOut("^running; ", 20s)) << host.allOutput();
  host.send("vars SUPPLY_OUT_?");
  host.send("force RUN_TIME T#7s");
  host.send("forces");
  host.send("quit");
  ASSERT_EQ(host.waitExit(30s), 0) << host.allOutput();
  std::vector<std::string> replies;
  for (const std::string& line : host.outLines()) {
    EXPECT_EQ(line.find_first_of("\r\033"), std::string::npos) << line;
    EXPECT_EQ(line.find("orvante>"), std::string::npos) << line;
    // Watch lines, log lines and the note on the first run's log line come when they come.
    if (line.find("STATUS_LAMP = ") == std::string::npos && line.rfind("[", 0) != 0 && line.rfind("note: ", 0) != 0)
      replies.push_back(line);
  }
  EXPECT_EQ(replies, (std::vector<std::string>{
                         replies.at(0),  // the module line
                         "running; plant clock local time; commands: vars, get, force, forces, release, press, watch, unwatch, log, status, history, alarms, ack, audit, help, quit",
                         "SUPPLY_OUT_1  BOOL    FALSE  (Output 1)", "SUPPLY_OUT_2  BOOL    FALSE  (Output 2)",
                         "SUPPLY_OUT_3  BOOL    FALSE  (Output 3)",
                         "forced RUN_TIME = T#7s", "RUN_TIME = T#7s", "stopping", "stopped"}))
      << host.allOutput();
  std::filesystem::remove_all(dir);
}

// Releasing one force keeps the others, in the program as well as in the list.
TEST(HostConsole, ReleaseSomeForcesKeepsTheOthers) {
  const auto dir = freshDirectory("release");
  HostProcess host({"--state-dir", dir.string(), "--duration", "60s", "--quiet", "--force", "RUN_TIME=T#7s"});
  ASSERT_TRUE(host.waitOut("^running; ", 20s)) << host.allOutput();
  host.send("force SPARE_WORD 77");
  host.send("force RUNS_LEFT 2");
  host.send("release RUN_TIME runs_left");
  ASSERT_TRUE(host.waitOut("^released RUN_TIME, RUNS_LEFT$", 10s)) << host.allOutput();
  host.send("forces");
  ASSERT_TRUE(host.waitOut("^SPARE_WORD = 77$", 10s)) << host.allOutput();
  host.send("get SPARE_WORD");
  ASSERT_TRUE(host.waitOut("^SPARE_WORD = 77$", 10s)) << host.allOutput();
  host.send("release RUN_TIME");
  ASSERT_TRUE(host.waitErr("^error: RUN_TIME is not forced", 10s)) << host.allOutput();
  host.send("release");
  ASSERT_TRUE(host.waitOut("^released all forces$", 10s)) << host.allOutput();
  host.send("forces");
  ASSERT_TRUE(host.waitOut("^no forces$", 10s)) << host.allOutput();
  host.send("quit");
  EXPECT_EQ(host.waitExit(30s), 0) << host.allOutput();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvante::test
