// Commands: what each does to its target, and that every bad command, name or value is
// answered with an error and changes nothing.
// Single-threaded: the test thread plays the command reader; the target is a fake.
#include "host/console/command_interpreter.h"

#include <gtest/gtest.h>

namespace host {
namespace {

// Fake target that writes each command reaching it as one line of text into `calls`, names in the
// order received, so a test compares exact strings. forces(), watched() and logHistory() answer
// without recording, which lets tests of listings demand that `calls` stays empty.
struct RecordingTarget : CommandTarget {
  void force(const Variable& v, const Value& value) override { calls.push_back("force " + v.name + " " + formatValue(v.type, value)); }
  void release() override { calls.push_back("release"); }
  // An empty list would record the same bare "release" as the overload without arguments; only the
  // names tell the two apart in `calls`.
  void release(const std::vector<const Variable*>& vars) override {
    std::string c = "release";
    for (const Variable* v : vars) c += " " + v->name;
    calls.push_back(c);
  }
  std::vector<std::pair<const Variable*, Value>> forces() override { return forced; }
  void watch(const std::vector<const Variable*>& vars) override {
    std::string c = "watch";
    for (const Variable* v : vars) c += " " + v->name;
    calls.push_back(c);
  }
  // Records the first name alone, and at() throws on an empty list.
  void unwatch(const std::vector<const Variable*>& vars) override { calls.push_back("unwatch " + vars.at(0)->name); }
  // A fixed answer that watch() and unwatch() don't alter: `unwatch AUTO_MODE` is accepted and
  // `unwatch RUNS_LEFT` refused because of these two names.
  std::vector<std::string> watched() override { return {"SUPPLY_OUT_1", "AUTO_MODE"}; }
  std::optional<std::string> get(const Variable& v) override {
    calls.push_back("get " + v.name);
    return value;
  }
  // Gives one entry per variable asked for, in the same order. A value is "V" and the catalog
  // index, so SUPPLY_OUT_1 (index 4) reads V4 and a mixed-up column would show.
  std::vector<std::optional<std::string>> values(const std::vector<const Variable*>& vars) override {
    std::string c = "values";
    std::vector<std::optional<std::string>> out;
    for (const Variable* v : vars) {
      c += " " + v->name;
      // RUNS_LEFT plays the variable without a value, which the `vars` table prints as "?".
      out.push_back(v->name == "RUNS_LEFT" ? std::optional<std::string>() : "V" + std::to_string(v->index));
    }
    calls.push_back(c);
    return out;
  }
  std::vector<std::string> logHistory() override { return {"[INFO] one", "[WARNING] two"}; }
  // Takes texts of up to 19 bytes: "pump started" (12) passes, 40 times 'x' does not. The call is
  // recorded before the answer, so a refused message leaves its line in `calls` too.
  bool appendLog(uint32_t level, std::string_view text) override {
    calls.push_back("log " + std::to_string(level) + " " + std::string(text));
    return text.size() < 20;
  }
  void quit() override { calls.push_back("quit"); }
  std::vector<std::string> calls;
  // What get() answers for whichever variable is asked; nullopt stands for no value.
  std::optional<std::string> value = "TRUE";
  // Set by the tests alone: force() and release() leave it as it is, so a recorded release doesn't
  // shorten the list that forces() returns.
  std::vector<std::pair<const Variable*, Value>> forced;
};

class CommandInterpreterTest : public ::testing::Test {
 protected:
  // Each catalog row is index, name, type. The list given to the interpreter holds the names it
  // must refuse to force, here CLOCK_SECONDS.
  CommandInterpreterTest()
      : catalog(*VariableCatalog::parse("0,CLOCK_SECONDS,LWORD\n1,MANUAL_REQUEST,BOOL\n2,RUNS_LEFT,INT\n3,RUN_TIMER.PT,TIME\n"
                                        "4,SUPPLY_OUT_1,BOOL\n5,AUTO_MODE,BOOL\n",
                                        nullptr)),
        interpreter(catalog, target, {"CLOCK_SECONDS"}) {}
  // Members are built in the order declared, so the catalog and the target must stand before the
  // interpreter that is constructed from them.
  VariableCatalog catalog;
  RecordingTarget target;
  CommandInterpreter interpreter;
};

struct Good {
  const char* line;
  const char* call;   // what the target receives
  const char* reply;  // a part of the reply ("" for no reply)
};

// Each row runs on a fixture of its own, so `calls` starts empty and holds what that one line
// caused.
class CommandsAccepted : public CommandInterpreterTest, public ::testing::WithParamInterface<Good> {};

TEST_P(CommandsAccepted, ReachTheTarget) {
  Reply r = interpreter.execute(GetParam().line);
  EXPECT_TRUE(r.ok) << r.text;
  // Equality with a one-element vector also rules out a second call.
  EXPECT_EQ(target.calls, std::vector<std::string>{GetParam().call});
  EXPECT_NE(r.text.find(GetParam().reply), std::string::npos) << r.text;
}

// Commands and names match in any case, and the target gets the catalog's spelling. In the `vars`
// tables the name column is as wide as the longest name listed plus two: RUNS_LEFT (9) gets five
// spaces beside RUN_TIMER.PT (12), which gets two.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandsAccepted,
    ::testing::Values(Good{"force MANUAL_REQUEST TRUE", "force MANUAL_REQUEST TRUE", "forced MANUAL_REQUEST = TRUE"},
                      Good{"  FORCE manual_request 0 ", "force MANUAL_REQUEST FALSE", "forced"},
                      Good{"force RUNS_LEFT -3", "force RUNS_LEFT -3", "-3"},
                      Good{"force RUN_TIMER.PT T#1m30s", "force RUN_TIMER.PT T#1m30s", "T#1m30s"},
                      Good{"release", "release", "released"},
                      Good{"vars SUPPLY", "values SUPPLY_OUT_1", "SUPPLY_OUT_1  BOOL    V4"},
                      Good{"vars *_mode", "values AUTO_MODE", "AUTO_MODE  BOOL    V5"},
                      Good{"vars RUN*", "values RUNS_LEFT RUN_TIMER.PT", "RUNS_LEFT     INT     ?\nRUN_TIMER.PT  TIME    V3"},
                      Good{"vars", "values CLOCK_SECONDS MANUAL_REQUEST RUNS_LEFT RUN_TIMER.PT SUPPLY_OUT_1 AUTO_MODE", "CLOCK_SECONDS"},
                      Good{"watch RUNS_LEFT run_timer.pt", "watch RUNS_LEFT RUN_TIMER.PT", "watching RUNS_LEFT, RUN_TIMER.PT"},
                      Good{"unwatch AUTO_MODE", "unwatch AUTO_MODE", "unwatched AUTO_MODE"}, Good{"get SUPPLY_OUT_1", "get SUPPLY_OUT_1", "SUPPLY_OUT_1 = TRUE"},
                      Good{"log info pump started", "log 2 pump started", ""}, Good{"quit", "quit", ""}));

struct Bad {
  const char* line;
  const char* message;
};

class CommandsRefused : public CommandInterpreterTest, public ::testing::WithParamInterface<Bad> {};

TEST_P(CommandsRefused, AnswerAnErrorAndChangeNothing) {
  Reply r = interpreter.execute(GetParam().line);
  EXPECT_FALSE(r.ok);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.text.rfind("error: ", 0), 0u) << r.text;
  EXPECT_NE(r.text.find(GetParam().message), std::string::npos) << r.text;
  // The streamed front() is evaluated only when the check fails, and then `calls` has at least one
  // entry.
  EXPECT_TRUE(target.calls.empty() || target.calls == std::vector<std::string>{"log 3 " + std::string(40, 'x')})
      << target.calls.front();
}

// The ranges are tried just outside or well outside their ends: 40000 is above INT's 32767, and
// presses of 0 and 601 seconds lie either side of what is allowed. `release RUNS_LEFT` fails
// because the fake starts without forces. In `watch RUNS_LEFT NOPE` the one unknown name stops the
// whole command, so the valid name doesn't reach the target either.
INSTANTIATE_TEST_SUITE_P(
    Errors, CommandsRefused,
    ::testing::Values(Bad{"frobnicate", "unknown command 'frobnicate'"}, Bad{"force", "usage: force NAME VALUE"},
                      Bad{"force MANUAL_REQUEST", "usage: force NAME VALUE"},
                      Bad{"force NO_SUCH 1", "unknown variable 'NO_SUCH'"},
                      Bad{"force MANUAL 1", "did you mean MANUAL_REQUEST?"},
                      Bad{"force MANUAL_REQUEST maybe", "bad value 'maybe' for MANUAL_REQUEST (BOOL)"},
                      Bad{"force RUNS_LEFT 40000", "out of range for INT"},
                      Bad{"force RUN_TIMER.PT 1500", "needs a unit"},
                      Bad{"force CLOCK_SECONDS 5", "clock feed"}, Bad{"release NOPE", "unknown variable 'NOPE'"},
                      Bad{"release RUNS_LEFT", "RUNS_LEFT is not forced"}, Bad{"forces now", "no arguments"},
                      Bad{"vars A B", "usage: vars"}, Bad{"help frob", "no command 'frob'"},
                      Bad{"frob\x01\x7f", "unknown command 'frob\\x01\\x7f'"},
                      Bad{"watch RUNS_LEFT NOPE", "unknown variable 'NOPE'"}, Bad{"unwatch", "usage: unwatch"},
                      Bad{"unwatch RUNS_LEFT", "RUNS_LEFT is not watched"},
                      Bad{"get", "usage: get NAME"}, Bad{"get A B", "usage: get NAME"},
                      Bad{"log LOUD text", "unknown log level 'LOUD'"}, Bad{"log INFO", "usage: log LEVEL TEXT"},
                      Bad{"quit now", "no arguments"}, Bad{"press", "usage: press NAME [SECONDS]"},
                      Bad{"press MANUAL_REQUEST 1 2", "usage: press"}, Bad{"press NOPE", "unknown variable 'NOPE'"},
                      Bad{"press MANUAL_REQUEST 0", "bad length '0'"}, Bad{"press MANUAL_REQUEST 601", "at most 600"},
                      Bad{"press MANUAL_REQUEST 1s", "bad length '1s'"},
                      Bad{"press MANUAL_REQUEST", "this run takes no presses"}));

// Releasing some forces: each name must be forced, and the target hears of them all at once.
TEST_F(CommandInterpreterTest, ReleaseNamesOnlyForcedVariables) {
  target.forced = {{catalog.find("MANUAL_REQUEST"), valueOfInteger(IecType::BOOL, 1)},
                   {catalog.find("RUNS_LEFT"), valueOfInteger(IecType::INT, 7)}};
  EXPECT_EQ(interpreter.execute("forces").text, "MANUAL_REQUEST = TRUE\nRUNS_LEFT = 7");
  // RUNS_LEFT is named twice and in lower case: it is released once, at the place of its first
  // mention.
  Reply r = interpreter.execute("release runs_left MANUAL_REQUEST runs_left");
  EXPECT_EQ(r.text, "released RUNS_LEFT, MANUAL_REQUEST");
  EXPECT_EQ(target.calls, std::vector<std::string>{"release RUNS_LEFT MANUAL_REQUEST"});
  // Emptied so that the check below sees the next command alone.
  target.calls.clear();
  // MANUAL_REQUEST is forced and AUTO_MODE is not; the command fails as a whole instead of
  // releasing the first name.
  EXPECT_FALSE(interpreter.execute("release MANUAL_REQUEST AUTO_MODE").ok);
  EXPECT_TRUE(target.calls.empty());
  target.forced.clear();
  EXPECT_EQ(interpreter.execute("forces").text, "no forces");
}

// check() answers as execute() would, without a call on any target: the start-up check of --at.
TEST_F(CommandInterpreterTest, CheckingCallsNothing) {
  // Built without a target, so check() has to decide from the catalog and the list of fed
  // variables.
  CommandInterpreter checker(catalog, {"CLOCK_SECONDS"});
  // `release RUNS_LEFT` passes here although nothing is forced, while execute() refuses it then:
  // which variables are forced is known only when the command runs.
  for (const char* good : {"force MANUAL_REQUEST TRUE", "release", "release RUNS_LEFT", "get AUTO_MODE", "vars", "log",
                           "log info hello", "forces", "watch SUPPLY_OUT_1", "quit", "help force"}) {
    Reply r = checker.check(good);
    EXPECT_TRUE(r.ok) << good << ": " << r.text;
  }
  // The errors must be the same text from both. execute() runs here on the recording target, so
  // the empty `calls` at the end covers these refused lines as well.
  for (const char* bad : {"frob", "force CLOCK_SECONDS 1", "force RUNS_LEFT x", "release NOPE", "get", "log LOUD x"}) {
    EXPECT_EQ(checker.check(bad).text, interpreter.execute(bad).text) << bad;
    EXPECT_FALSE(checker.check(bad).ok) << bad;
  }
  EXPECT_TRUE(interpreter.check("quit").ok);
  EXPECT_TRUE(target.calls.empty());
}

TEST(QuoteInput, EscapesControlBytesAndCutsLongText) {
  EXPECT_EQ(quoteInput("plain text"), "plain text");
  // The length 8 is given because the literal holds a zero byte, at which the plain constructor
  // would stop. A typed backslash comes out as \x5c, so it can't be mistaken for the start of an
  // escape.
  EXPECT_EQ(quoteInput(std::string("a\0b\x1b[2J\\", 8)), "a\\x00b\\x1b[2J\\x5c");
  EXPECT_EQ(quoteInput("\xc3\xa9"), "\\xc3\\xa9");
  // 5000 bytes cut to 60 leave 4940 to report.
  EXPECT_EQ(quoteInput(std::string(5000, 'x'), 60), std::string(60, 'x') + "... (4940 more bytes)");
}

// A pattern without glob characters matches anywhere in the name; with them it must cover the name
// from end to end.
TEST(NameMatches, GlobsOrSubstringsIgnoringCase) {
  EXPECT_TRUE(nameMatches("lamp", "STATUS_LAMP"));
  EXPECT_TRUE(nameMatches("SUPPLY_*", "supply_out_1"));
  EXPECT_FALSE(nameMatches("SUPPLY_*", "STATUS_LAMP"));
  EXPECT_TRUE(nameMatches("*TIMER.?T", "RUN_TIMER.PT"));
  EXPECT_TRUE(nameMatches("*TIMER.?T", "RUN_TIMER.ET"));
  EXPECT_FALSE(nameMatches("*TIMER.?T", "RUN_TIMER.IN"));
  EXPECT_FALSE(nameMatches("OUT_[12]", "SUPPLY_OUT_2"));  // a glob matches the whole name
  EXPECT_TRUE(nameMatches("*OUT_[12]", "SUPPLY_OUT_2"));
}

// Unlike the errors found while parsing, this one comes from the target: appendLog() returns false
// for 40 bytes and the interpreter turns that into the reply.
TEST_F(CommandInterpreterTest, TooLongLogMessageIsAnError) {
  Reply r = interpreter.execute("log debug " + std::string(40, 'x'));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("too long"), std::string::npos);
}

TEST_F(CommandInterpreterTest, GetWithoutValueIsAnError) {
  target.value = std::nullopt;
  Reply r = interpreter.execute("get RUNS_LEFT");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("no value for RUNS_LEFT"), std::string::npos);
}

// Without arguments `watch` and `log` list instead of changing anything, and blank or # lines
// succeed so that a script may contain them.
TEST_F(CommandInterpreterTest, ListingsAndEmptyLines) {
  EXPECT_EQ(interpreter.execute("watch").text, "watching: SUPPLY_OUT_1 AUTO_MODE");
  EXPECT_EQ(interpreter.execute("log").text, "[INFO] one\n[WARNING] two");
  EXPECT_TRUE(interpreter.execute("   ").ok);
  EXPECT_TRUE(interpreter.execute("# a comment in a script").ok);
  EXPECT_NE(interpreter.execute("help").text.find("force NAME VALUE"), std::string::npos);
  EXPECT_EQ(interpreter.execute("help RELEASE").text.rfind("release [NAME...]\n  withdraw the forces", 0), 0u);
  for (const std::string& name : CommandInterpreter::commandNames()) EXPECT_TRUE(CommandInterpreter::help(name)) << name;
  EXPECT_TRUE(target.calls.empty());
}

// The command list is wrapped to a terminal's width and never loses a word: each command's whole
// text, joined again, is the text `help COMMAND` gives.
TEST(CommandHelp, WrappedToTheTerminalNeverCut) {
  // Rebuilds one command's text from the wrapped list. `at` is the newline before the command's
  // row, and the space after the usage keeps a usage from matching a longer one that begins with
  // it.
  auto joined = [](const std::string& list, const std::string& usage) {
    const std::size_t at = list.find("\n  " + usage + " ");
    EXPECT_NE(at, std::string::npos) << usage;
    std::string text;
    // End of the row, or npos on the last one. With `at` 0 and `line` 60 the text is the 36
    // characters from 24 to 59.
    std::size_t line = list.find('\n', at + 1);
    // The text starts in column 23: after "  ", the usage padded to 20, and a space.
    text = list.substr(at + 24, line == std::string::npos ? std::string::npos : line - at - 24);
    // A following row that begins with 23 spaces continues the text; the next command's row has
    // its usage in column 2 and ends the loop.
    while (line != std::string::npos && list.compare(line + 1, 23, std::string(23, ' ')) == 0) {
      const std::size_t next = list.find('\n', line + 1);
      // The added space replaces the one at which the text was wrapped.
      text += " " + list.substr(line + 24, next == std::string::npos ? std::string::npos : next - line - 24);
      line = next;
    }
    return text;
  };
  // 0 stands for no width limit, so the length check below leaves it out.
  for (std::size_t columns : {0u, 60u, 80u, 200u}) {
    const std::string list = CommandInterpreter::help(columns);
    std::size_t longest = 0;
    for (std::size_t start = 0, end; start < list.size(); start = end + 1) {
      // The last line may lack a newline: find() then gives npos, and min() brings it back to the
      // end of the list.
      end = std::min(list.find('\n', start), list.size());
      longest = std::max(longest, end - start);
    }
    if (columns != 0) {
      // Strictly less: at 80 columns a line has at most 79 characters.
      EXPECT_LT(longest, columns) << list;
    }
    for (const std::string& name : CommandInterpreter::commandNames()) {
      const std::string one = *CommandInterpreter::help(name);  // "usage\n  text"
      const std::string usage = one.substr(0, one.find('\n'));
      // The 3 skips the newline and the two spaces of indent before the text.
      EXPECT_EQ(joined(list, usage), one.substr(one.find('\n') + 3)) << columns << " columns:\n" << list;
    }
  }
}

}  // namespace
}  // namespace host
