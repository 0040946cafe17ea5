// orvante-host with --http, driving the real module: the manual request through the API during
// the start-up delay, the token file on loopback, and the addresses and files the host refuses
// before it starts anything. Threads: the test thread runs the host as a child process.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/integration/host_process.h"
#include "tests/web/http_client.h"

namespace host::web::test {
namespace {

using namespace std::chrono_literals;
using orvante::test::freshDirectory;
using orvante::test::HostProcess;
using nlohmann::json;

// Starts the host on a free loopback port and returns the port it serves.
std::optional<uint16_t> servedPort(HostProcess& host) {
  std::optional<std::string> line = host.waitOut(R"(^web: serving http://127\.0\.0\.1:\d+/$)", 30s);
  if (!line) return std::nullopt;
  std::smatch m;
  std::regex_search(*line, m, std::regex(R"(:(\d+)/$)"));
  return static_cast<uint16_t>(std::stoi(m[1]));
}

HttpClient clientFor(uint16_t port) { return HttpClient(port); }

TEST(HostWeb, AManualRequestFromTheApiDuringTheStartUpDelayStartsAManualRun) {
  const auto dir = freshDirectory("web-manual");
  HostProcess host({"--state-dir", dir.string(), "--start-time", "06:00:00", "--quiet", "--no-python", "--http", "0"});
  const std::optional<uint16_t> port = servedPort(host);
  ASSERT_TRUE(port) << host.allOutput();
  HttpClient c = clientFor(*port);
  // The first buffers show the start-up delay.
  json state;
  const auto until = std::chrono::steady_clock::now() + 20s;
  do {
    std::optional<HttpReply> r = c.get("/api/state");
    ASSERT_TRUE(r);
    state = json::parse(r->body);
  } while (state["mode"] != "startup" && std::chrono::steady_clock::now() < until);
  ASSERT_EQ(state["mode"], "startup") << state.dump();
  EXPECT_GT(state["startupLeftSeconds"].get<int>(), 200);

  std::optional<HttpReply> forced = c.post("/api/force", R"({"name":"MANUAL_REQUEST","value":"TRUE"})", "application/json");
  ASSERT_TRUE(forced);
  ASSERT_EQ(forced->status, 200) << forced->body;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    std::optional<HttpReply> r = c.get("/api/state");
    ASSERT_TRUE(r);
    state = json::parse(r->body);
  } while (!(state["mode"] == "manual" && state["values"]["SUPPLY_OUT_1"] == "TRUE") &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(state["mode"], "manual") << state.dump();
  EXPECT_EQ(state["values"]["SUPPLY_OUT_1"], "TRUE") << state.dump();
  EXPECT_EQ(state["forces"], json::array({{{"name", "MANUAL_REQUEST"}, {"value", "TRUE"}}}));

  std::optional<HttpReply> runs = c.get("/api/runs");
  ASSERT_TRUE(runs);
  const json list = json::parse(runs->body)["runs"];
  ASSERT_EQ(list.size(), 1u) << runs->body;
  EXPECT_EQ(list[0]["output"], "SUPPLY_OUT_1");
  EXPECT_TRUE(list[0]["end"].is_null());
  // The retain warning of a first start is in the log.
  std::optional<HttpReply> log = c.get("/api/log?level=warning");
  ASSERT_TRUE(log);
  EXPECT_NE(log->body.find("RETAIN memory invalid"), std::string::npos) << log->body;

  std::optional<HttpReply> released = c.post("/api/release", "{}", "application/json");
  ASSERT_TRUE(released);
  EXPECT_EQ(json::parse(released->body)["released"], json::array({"MANUAL_REQUEST"}));
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(30s), 0) << host.allOutput();
}

// The console's press and the page's press are momentary commands of the real host: each
// reaches the program (manual mode), and each ends by itself with the request FALSE and no
// force of it left. The labels file names the outputs for vars and the state.
TEST(HostWeb, PressesEndByThemselvesAndLeaveNoForceAndTheLabelsFileNamesTheOutputs) {
  const auto dir = freshDirectory("web-press");
  std::ofstream(dir / "labels") << "# what the outputs drive\nSUPPLY_OUT_1 Pump north field\n";
  HostProcess host({"--state-dir", dir.string(), "--start-time", "06:00:00", "--quiet", "--no-python", "--http", "0",
                    "--labels", (dir / "labels").string()});
  const std::optional<uint16_t> port = servedPort(host);
  ASSERT_TRUE(port) << host.allOutput();
  HttpClient c = clientFor(*port);
  auto stateUntil = [&](const std::function<bool(const json&)>& wanted) {
    json state;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
      std::optional<HttpReply> r = c.get("/api/state");
      if (!r) return json();
      state = json::parse(r->body);
    } while (!wanted(state) && std::chrono::steady_clock::now() < deadline);
    return state;
  };
  json state = stateUntil([](const json& s) { return s["mode"] == "startup"; });
  ASSERT_EQ(state["mode"], "startup") << state.dump();
  EXPECT_EQ(state["labels"]["SUPPLY_OUT_1"], "Pump north field");
  EXPECT_EQ(state["labels"]["SUPPLY_OUT_2"], "Output 2");  // the default
  host.send("vars SUPPLY_OUT_1");
  EXPECT_TRUE(host.waitOut(R"(^SUPPLY_OUT_1  BOOL    (TRUE|FALSE)  \(Pump north field\)$)", 10s)) << host.allOutput();
  host.send("press SUPPLY_OUT_1");
  EXPECT_TRUE(host.waitErr("^error: SUPPLY_OUT_1 is not a push-button input", 10s)) << host.allOutput();

  host.send("press MANUAL_REQUEST 0.5");
  EXPECT_TRUE(host.waitOut("^pressed MANUAL_REQUEST for 0.5 s$", 10s)) << host.allOutput();
  state = stateUntil([](const json& s) { return s["mode"] == "manual" && s["values"]["SUPPLY_OUT_1"] == "TRUE"; });
  EXPECT_EQ(state["mode"], "manual") << state.dump();
  state = stateUntil([](const json& s) { return s["forces"].empty() && s["values"]["MANUAL_REQUEST"] == "FALSE"; });
  EXPECT_TRUE(state["forces"].empty()) << state.dump();
  EXPECT_EQ(state["values"]["MANUAL_REQUEST"], "FALSE") << state.dump();

  // The page's press, and then no renewal (a browser gone): the host lets go within the bound.
  std::optional<HttpReply> pressed = c.post("/api/press", R"({"name":"MANUAL_REQUEST","held":true})", "application/json");
  ASSERT_TRUE(pressed);
  ASSERT_EQ(pressed->status, 200) << pressed->body;
  state = stateUntil([](const json& s) { return s["values"]["MANUAL_REQUEST"] == "TRUE"; });
  EXPECT_EQ(state["forces"], json::array({{{"name", "MANUAL_REQUEST"}, {"value", "TRUE"}}}));
  state = stateUntil([](const json& s) { return s["forces"].empty() && s["values"]["MANUAL_REQUEST"] == "FALSE"; });
  EXPECT_TRUE(state["forces"].empty()) << state.dump();
  EXPECT_EQ(state["values"]["MANUAL_REQUEST"], "FALSE") << state.dump();
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(30s), 0) << host.allOutput();
}

// The schedule the page shows (its JSON, from a running host) against a simulated day of the
// program: each supply cycle's first run starts just after a listed slot, every run of the
// cycle lasts that slot's run length, and every slot has its cycle.
TEST(HostWeb, ThePagesScheduleIsTheOneTheProgramRuns) {
  const auto dir = freshDirectory("web-schedule");
  HostProcess host({"--state-dir", dir.string(), "--start-time", "06:00:00", "--quiet", "--no-python", "--http", "0"});
  const std::optional<uint16_t> port = servedPort(host);
  ASSERT_TRUE(port) << host.allOutput();
  std::optional<HttpReply> r = clientFor(*port).get("/api/state");
  ASSERT_TRUE(r);
  const json schedule = json::parse(r->body)["schedule"];
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(30s), 0) << host.allOutput();
  ASSERT_EQ(schedule.size(), 9u) << schedule.dump();

  // From before the first slot to after the last one's cycle: all nine (and short enough for
  // the sanitizer builds).
  HostProcess day({"--start-time", "07:54:00", "--simulate", "8h48m", "--quiet", "--no-python"});
  ASSERT_EQ(day.waitExit(240s), 0) << day.allOutput();
  const std::regex row(R"(^(SUPPLY_OUT_[123]) +(\d\d):(\d\d):(\d\d)\.(\d{3}) +\S+ +([0-9.]+) s$)");
  std::vector<int> cyclesOfSlot(schedule.size(), 0);
  std::optional<std::size_t> slot;  // of the cycle the runs belong to
  int runs = 0;
  for (const std::string& line : day.outLines()) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    ++runs;
    const int startMs = ((std::stoi(m[2]) * 60 + std::stoi(m[3])) * 60 + std::stoi(m[4])) * 1000 + std::stoi(m[5]);
    if (m[1] == "SUPPLY_OUT_1") {
      slot.reset();
      for (std::size_t k = 0; k < schedule.size(); ++k) {
        const int at = schedule[k]["secondOfDay"].get<int>() * 1000;
        if (startMs > at && startMs <= at + 2000) slot = k;  // a slot passes once its second is past
      }
      ASSERT_TRUE(slot) << line << " starts at no slot of " << schedule.dump();
      ++cyclesOfSlot[*slot];
    }
    ASSERT_TRUE(slot) << line;
    EXPECT_NEAR(std::stod(m[6]), schedule[*slot]["runSeconds"].get<double>(), 0.1) << line;
  }
  EXPECT_EQ(runs, 27) << day.allOutput();
  EXPECT_EQ(cyclesOfSlot, std::vector<int>(schedule.size(), 1));
}

TEST(HostWeb, WithATokenFileOnLoopbackWritesWithoutTheTokenAreRefused) {
  const auto dir = freshDirectory("web-token");
  const auto tokenFile = dir / "token";
  std::ofstream(tokenFile) << "  correct-horse-battery  \n";
  HostProcess host({"--state-dir", dir.string(), "--quiet", "--no-python", "--http", "127.0.0.1:0", "--http-token-file",
                    tokenFile.string()});
  const std::optional<uint16_t> port = servedPort(host);
  ASSERT_TRUE(port) << host.allOutput();
  HttpClient c = clientFor(*port);
  const std::string force = R"({"name":"AUTO_ARMED","value":"TRUE"})";
  std::optional<HttpReply> none = c.post("/api/force", force, "application/json");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  std::optional<HttpReply> wrong = c.post("/api/force", force, "application/json", {{"Authorization", "Bearer correct-horse"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_TRUE(json::parse(c.get("/api/state")->body)["forces"].empty());
  std::optional<HttpReply> right =
      c.post("/api/force", force, "application/json", {{"Authorization", "Bearer correct-horse-battery"}});
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 200) << right->body;
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(30s), 0);
  // The token is never printed.
  EXPECT_EQ(host.allOutput().find("correct-horse"), std::string::npos) << host.allOutput();
}

TEST(HostWeb, AddUserPrintsATokenOnceAndTheHostLogsEachWriteWithItsUser) {
  const auto dir = freshDirectory("web-users");
  const std::string users = (dir / "users").string();
  std::map<std::string, std::string> tokens;
  for (const auto& [name, role] : {std::pair{"vera", "viewer"}, {"erin", "engineer"}}) {
    HostProcess add({"--add-user", name, role, "--http-users", users});
    ASSERT_EQ(add.waitExit(30s), 0) << add.allOutput();
    ASSERT_GE(add.outLines().size(), 2u) << add.allOutput();
    tokens[name] = add.outLines().back();
  }
  {
    HostProcess again({"--add-user", "vera", "operator", "--http-users", users});
    EXPECT_EQ(again.waitExit(30s), 1);
    EXPECT_NE(again.allOutput().find("has a user vera already"), std::string::npos) << again.allOutput();
    HostProcess noFile({"--add-user", "otto", "operator"});
    EXPECT_EQ(noFile.waitExit(30s), 2);
    EXPECT_NE(noFile.allOutput().find("--http-users"), std::string::npos) << noFile.allOutput();
  }
  HostProcess host({"--state-dir", dir.string(), "--quiet", "--no-python", "--http", "127.0.0.1:0", "--http-users", users});
  const std::optional<uint16_t> port = servedPort(host);
  ASSERT_TRUE(port) << host.allOutput();
  HttpClient c = clientFor(*port);
  const std::string force = R"({"name":"AUTO_ARMED","value":"TRUE"})";
  std::optional<HttpReply> viewer = c.post("/api/force", force, "application/json", {{"Authorization", "Bearer " + tokens["vera"]}});
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->status, 403) << viewer->body;
  std::optional<HttpReply> engineer = c.post("/api/force", force, "application/json", {{"Authorization", "Bearer " + tokens["erin"]}});
  ASSERT_TRUE(engineer);
  EXPECT_EQ(engineer->status, 200) << engineer->body;
  EXPECT_TRUE(host.waitOut(R"(^web: erin \(engineer\) forced AUTO_ARMED = TRUE$)", 10s)) << host.allOutput();
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(30s), 0);
  // The tokens are printed only by --add-user, and stored only as hashes.
  std::ifstream file(users);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (const auto& [name, token] : tokens) {
    EXPECT_EQ(text.find(token), std::string::npos) << name;
    EXPECT_EQ(host.allOutput().find(token), std::string::npos) << name;
  }
}

TEST(HostWeb, WrongAddressesAndTokenFilesAreRefusedBeforeTheStart) {
  const auto dir = freshDirectory("web-refused");
  std::ofstream(dir / "empty-token") << "\n";
  std::ofstream(dir / "token") << "a-token\n";
  struct Refusal {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Refusal> cases = {
      {{"--http", "0.0.0.0:0"}, "--http-token-file"},
      {{"--http", "[::]:0"}, "--http-token-file"},
      {{"--http", "plant.invalid:80"}, "cannot resolve 'plant.invalid'"},  // names are resolved; .invalid never is
      {{"--http", "127.0.0.1:99999"}, "port"},
      {{"--http", "0", "--http-token-file", (dir / "missing").string()}, "cannot read"},
      {{"--http", "0", "--http-token-file", (dir / "empty-token").string()}, "holds no token"},
      {{"--http-token-file", (dir / "empty-token").string()}, "without --http"},
      {{"--http", "0", "--simulate", "1h"}, "--simulate"},
      {{"--http", "0.0.0.0:0", "--http-token-file", (dir / "token").string()}, "--http-insecure"},
      {{"--http", "0", "--http-users", (dir / "missing").string()}, "cannot read the users file"},
      {{"--http", "0", "--http-users", (dir / "token").string(), "--http-token-file", (dir / "token").string()}, "give one of them"},
      {{"--http", "0", "--https-cert", (dir / "token").string()}, "give both"},
      {{"--https-cert", (dir / "token").string(), "--https-key", (dir / "token").string()}, "without --http"},
  };
  for (const Refusal& k : cases) {
    std::vector<std::string> args = {"--state-dir", dir.string(), "--no-python"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    HostProcess host(args);
    SCOPED_TRACE(k.args[1]);
    EXPECT_EQ(host.waitExit(30s), 2) << host.allOutput();
    const std::string output = host.allOutput();
    EXPECT_NE(output.find(k.says), std::string::npos) << output;
    EXPECT_EQ(output.find("running"), std::string::npos) << output;
  }
}

TEST(HostWeb, APortThatIsTakenStopsTheRunWithAnError) {
  // A listening socket of the test holds a free loopback port.
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof a;
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  const auto dir = freshDirectory("web-taken");
  HostProcess host({"--state-dir", dir.string(), "--quiet", "--no-python", "--http", "127.0.0.1:" + port});
  EXPECT_EQ(host.waitExit(30s), 1) << host.allOutput();
  EXPECT_NE(host.allOutput().find("cannot listen on 127.0.0.1:" + port), std::string::npos) << host.allOutput();
  // The runtime was stopped the normal way.
  EXPECT_NE(host.allOutput().find("stopped"), std::string::npos) << host.allOutput();
  close(taken);
}

}  // namespace
}  // namespace host::web::test
