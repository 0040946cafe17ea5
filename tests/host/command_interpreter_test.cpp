// Commands: what each does to its target, and that every bad command, name or value is
// answered with an error and changes nothing.
// Single-threaded: the test thread plays the command reader; the target is a fake.
#include "host/console/command_interpreter.h"

#include <gtest/gtest.h>

namespace host {
namespace {

struct RecordingTarget : CommandTarget {
  void force(const Variable& v, const Value& value) override { calls.push_back("force " + v.name + " " + formatValue(v.type, value)); }
  void release() override { calls.push_back("release"); }
  void watch(const std::vector<const Variable*>& vars) override {
    std::string c = "watch";
    for (const Variable* v : vars) c += " " + v->name;
    calls.push_back(c);
  }
  void unwatch(const std::vector<const Variable*>& vars) override { calls.push_back("unwatch " + vars.at(0)->name); }
  std::vector<std::string> watched() override { return {"SUPPLY_OUT_1", "AUTO_MODE"}; }
  std::optional<std::string> get(const Variable& v) override {
    calls.push_back("get " + v.name);
    return value;
  }
  std::vector<std::string> logHistory() override { return {"[INFO] one", "[WARNING] two"}; }
  bool appendLog(uint32_t level, std::string_view text) override {
    calls.push_back("log " + std::to_string(level) + " " + std::string(text));
    return text.size() < 20;
  }
  void quit() override { calls.push_back("quit"); }
  std::vector<std::string> calls;
  std::optional<std::string> value = "TRUE";
};

class CommandInterpreterTest : public ::testing::Test {
 protected:
  CommandInterpreterTest()
      : catalog(*VariableCatalog::parse("0,CLOCK_SECONDS,LWORD\n1,MANUAL_REQUEST,BOOL\n2,RUNS_LEFT,INT\n3,RUN_TIMER.PT,TIME\n"
                                        "4,SUPPLY_OUT_1,BOOL\n5,AUTO_MODE,BOOL\n",
                                        nullptr)),
        interpreter(catalog, target, {"CLOCK_SECONDS"}) {}
  VariableCatalog catalog;
  RecordingTarget target;
  CommandInterpreter interpreter;
};

struct Good {
  const char* line;
  const char* call;   // what the target receives
  const char* reply;  // a part of the reply ("" for no reply)
};

class CommandsAccepted : public CommandInterpreterTest, public ::testing::WithParamInterface<Good> {};

TEST_P(CommandsAccepted, ReachTheTarget) {
  Reply r = interpreter.execute(GetParam().line);
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(target.calls, std::vector<std::string>{GetParam().call});
  EXPECT_NE(r.text.find(GetParam().reply), std::string::npos) << r.text;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandsAccepted,
    ::testing::Values(Good{"force MANUAL_REQUEST TRUE", "force MANUAL_REQUEST TRUE", "forced MANUAL_REQUEST = TRUE"},
                      Good{"  FORCE manual_request 0 ", "force MANUAL_REQUEST FALSE", "forced"},
                      Good{"force RUNS_LEFT -3", "force RUNS_LEFT -3", "-3"},
                      Good{"force RUN_TIMER.PT T#1m30s", "force RUN_TIMER.PT T#1m30s", "T#1m30s"},
                      Good{"release", "release", "released"}, Good{"watch RUNS_LEFT run_timer.pt", "watch RUNS_LEFT RUN_TIMER.PT", ""},
                      Good{"unwatch AUTO_MODE", "unwatch AUTO_MODE", ""}, Good{"get SUPPLY_OUT_1", "get SUPPLY_OUT_1", "SUPPLY_OUT_1 = TRUE"},
                      Good{"log info pump started", "log 2 pump started", ""}, Good{"quit", "quit", ""}));

struct Bad {
  const char* line;
  const char* message;
};

class CommandsRefused : public CommandInterpreterTest, public ::testing::WithParamInterface<Bad> {};

TEST_P(CommandsRefused, AnswerAnErrorAndChangeNothing) {
  Reply r = interpreter.execute(GetParam().line);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("error: ", 0), 0u) << r.text;
  EXPECT_NE(r.text.find(GetParam().message), std::string::npos) << r.text;
  EXPECT_TRUE(target.calls.empty() || target.calls == std::vector<std::string>{"log 3 " + std::string(40, 'x')})
      << target.calls.front();
}

INSTANTIATE_TEST_SUITE_P(
    Errors, CommandsRefused,
    ::testing::Values(Bad{"frobnicate", "unknown command 'frobnicate'"}, Bad{"force", "usage: force NAME VALUE"},
                      Bad{"force MANUAL_REQUEST", "usage: force NAME VALUE"},
                      Bad{"force NO_SUCH 1", "unknown variable 'NO_SUCH'"},
                      Bad{"force MANUAL 1", "did you mean MANUAL_REQUEST?"},
                      Bad{"force MANUAL_REQUEST maybe", "bad value 'maybe' for MANUAL_REQUEST (BOOL)"},
                      Bad{"force RUNS_LEFT 40000", "out of range for INT"},
                      Bad{"force RUN_TIMER.PT 1500", "needs a unit"},
                      Bad{"force CLOCK_SECONDS 5", "clock feed"}, Bad{"release now", "no arguments"},
                      Bad{"watch RUNS_LEFT NOPE", "unknown variable 'NOPE'"}, Bad{"unwatch", "usage: unwatch"},
                      Bad{"get", "usage: get NAME"}, Bad{"get A B", "usage: get NAME"},
                      Bad{"log LOUD text", "unknown log level 'LOUD'"}, Bad{"log INFO", "usage: log LEVEL TEXT"},
                      Bad{"quit now", "no arguments"}));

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

TEST_F(CommandInterpreterTest, ListingsAndEmptyLines) {
  EXPECT_EQ(interpreter.execute("watch").text, "watching: SUPPLY_OUT_1 AUTO_MODE");
  EXPECT_EQ(interpreter.execute("log").text, "[INFO] one\n[WARNING] two");
  EXPECT_TRUE(interpreter.execute("   ").ok);
  EXPECT_TRUE(interpreter.execute("# a comment in a script").ok);
  EXPECT_NE(interpreter.execute("help").text.find("force NAME VALUE"), std::string::npos);
  EXPECT_TRUE(target.calls.empty());
}

}  // namespace
}  // namespace host
