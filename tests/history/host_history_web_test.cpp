// The history's JSON API on the host's web server, with a write token: the audit names the web
// client of a force and of a refused one, the history comes as CSV, the alarms list with their
// count, and an acknowledgement keeps the page's write rules. After a simulated morning: the
// day's recorded runs with their slots, the slot that passed without its run, and the alarm
// states in the words and halves the page shows.
// Threads: the test thread runs the host and is its HTTP client.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // GCC 12 inside <regex> under the sanitizers
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/integration/host_process.h"
#include "tests/web/http_client.h"

namespace orvante::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using host::web::test::Headers;
using host::web::test::HttpClient;

TEST(HostHistoryWeb, AuditHistoryAndAlarmsThroughTheApi) {
  const auto dir = freshDirectory("history-web");
  const std::string token = "history-test-token-0123456789abcdef";
  std::ofstream(dir / "token") << token << "\n";
  HostProcess host({"--state-dir", dir.string(), "--quiet", "--no-python", "--http", "127.0.0.1:0", "--http-token-file",
                    (dir / "token").string(), "--history-vars", "STATUS_LAMP,MANUAL_REQUEST"});
  std::optional<std::string> line = host.waitOut(R"(^web: serving http://127\.0\.0\.1:\d+/$)", 30s);
  ASSERT_TRUE(line) << host.allOutput();
  std::smatch m;
  std::regex_search(*line, m, std::regex(R"(:(\d+)/$)"));
  const HttpClient c(static_cast<uint16_t>(std::stoi(m[1])));
  const Headers auth = {{"Authorization", "Bearer " + token}};

  auto forced = c.post("/api/force", R"({"name":"MANUAL_REQUEST","value":"TRUE"})", "application/json", auth);
  ASSERT_TRUE(forced);
  ASSERT_EQ(forced->status, 200) << forced->body;
  auto refused = c.post("/api/force", R"({"name":"CLOCK_SECONDS","value":"5"})", "application/json", auth);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  // A write with a wrong token is refused before its body is read: audited under its path.
  auto guessed = c.post("/api/force", R"({"name":"MANUAL_REQUEST","value":"FALSE"})", "application/json",
                        {{"Authorization", "Bearer not-the-token"}});
  ASSERT_TRUE(guessed);
  EXPECT_EQ(guessed->status, 401);
  auto audit = c.get("/api/audit");
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->status, 200) << audit->body;
  const json rows = json::parse(audit->body)["audit"];
  ASSERT_EQ(rows.size(), 3u) << audit->body;
  EXPECT_EQ(rows[2]["who"], "web 127.0.0.1");
  EXPECT_EQ(rows[2]["variable"], "/api/force");
  EXPECT_EQ(rows[2]["refused"], true);
  EXPECT_EQ(rows[2]["reason"], "the token is wrong");
  EXPECT_EQ(rows[0]["who"], "web 127.0.0.1 token");  // the address, and the token file's user
  EXPECT_EQ(rows[0]["variable"], "MANUAL_REQUEST");
  EXPECT_EQ(rows[0]["new"], "TRUE");
  EXPECT_EQ(rows[0]["refused"], false);
  EXPECT_EQ(rows[1]["variable"], "CLOCK_SECONDS");
  EXPECT_EQ(rows[1]["refused"], true);
  EXPECT_EQ(rows[1]["reason"], "fed by the host");

  // The lamp's changes, batch by batch, as CSV.
  std::string csv;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    auto r = c.get("/api/history?vars=STATUS_LAMP&format=csv");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    csv = r->body;
  } while (std::count(csv.begin(), csv.end(), '\n') < 3 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(csv.rfind("plant_time,variable,value", 0), 0u) << csv;
  EXPECT_TRUE(std::regex_search(csv, std::regex(R"(\n\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3},STATUS_LAMP,(TRUE|FALSE),)"))) << csv;
  auto unknown = c.get("/api/history?vars=NO_SUCH");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  auto alarms = c.get("/api/alarms");
  ASSERT_TRUE(alarms);
  const json a = json::parse(alarms->body);
  // The count is that of the alarms not normal (on a loaded machine a late cycle may be one).
  ASSERT_EQ(a["alarms"].size(), 7u);
  int notNormal = 0;
  for (const json& alarm : a["alarms"]) notNormal += alarm["state"] != "normal";
  EXPECT_EQ(a["count"], notNormal) << alarms->body;
  EXPECT_EQ(a["alarms"][0]["name"], "MISSED_RUN");
  EXPECT_EQ(a["alarms"][0]["state"], "normal") << alarms->body;
  auto noToken = c.post("/api/alarms/MISSED_RUN/ack", "", "application/json");
  ASSERT_TRUE(noToken);
  EXPECT_EQ(noToken->status, 401);
  auto ack = c.post("/api/alarms/MISSED_RUN/ack", "", "application/json", auth);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->status, 200) << ack->body;
  EXPECT_EQ(json::parse(ack->body)["acknowledged"], false);
  auto noAlarm = c.post("/api/alarms/NO_SUCH/ack", "", "application/json", auth);
  ASSERT_TRUE(noAlarm);
  EXPECT_EQ(noAlarm->status, 404);
  audit = c.get("/api/audit?n=1");
  ASSERT_TRUE(audit);
  const json last = json::parse(audit->body)["audit"];
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["action"], "ack");
  EXPECT_EQ(last[0]["variable"], "MISSED_RUN");
  EXPECT_EQ(last[0]["reason"], "nothing to acknowledge");

  host.send("quit");
  EXPECT_EQ(host.waitExit(30s), 0) << host.allOutput();
}

// A simulated morning (output 1 forced off at 08:30, so slot 2 at 09:00 passes without its run),
// then a host on its state directory at 09:06, as the page sees it.
TEST(HostHistoryWeb, TheDaysRunsTheMissedSlotAndAlarmStatesForThePage) {
  const auto dir = freshDirectory("history-web-runs");
  std::string day;
  {
    HostProcess sim({"--simulate", "75m", "--start-time", "07:50:00", "--quiet", "--no-python", "--state-dir", dir.string(),
                     "--at", "08:30:00 force SUPPLY_OUT_1 FALSE"});
    std::optional<std::string> line = sim.waitOut(R"(^simulating 75m from \d{4}-\d\d-\d\d )", 30s);
    ASSERT_TRUE(line) << sim.allOutput();
    day = line->substr(std::string("simulating 75m from ").size(), 10);
    ASSERT_EQ(sim.waitExit(60s), 0) << sim.allOutput();
  }
  HostProcess host({"--state-dir", dir.string(), "--start-time", "09:06:00", "--quiet", "--no-python", "--http", "127.0.0.1:0"});
  std::optional<std::string> line = host.waitOut(R"(^web: serving http://127\.0\.0\.1:\d+/$)", 30s);
  ASSERT_TRUE(line) << host.allOutput();
  std::smatch m;
  std::regex_search(*line, m, std::regex(R"(:(\d+)/$)"));
  const HttpClient c(static_cast<uint16_t>(std::stoi(m[1])));
  // The plant's date is known from the first buffer on.
  json s;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       (s.empty() || s["plantDate"] == "") && std::chrono::steady_clock::now() < deadline;) {
    auto state = c.get("/api/state");
    ASSERT_TRUE(state);
    s = json::parse(state->body);
  }
  ASSERT_NE(s["plantDate"], "") << s;
  EXPECT_EQ(s["history"], true);

  auto runs = c.get("/api/history/runs?from=" + day + "T00:00&to=" + day + "T23:59:59.999");
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->status, 200) << runs->body;
  const json r = json::parse(runs->body);
  ASSERT_EQ(r["runs"].size(), 3u) << runs->body;
  const char* starts[] = {"T08:00:01.000", "T08:20:01.020", "T08:40:01.060"};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(r["runs"][k]["output"], "SUPPLY_OUT_" + std::to_string(k + 1));
    EXPECT_EQ(r["runs"][k]["slot"], 1);
    EXPECT_EQ(r["runs"][k]["start"], day + starts[k]);
    EXPECT_NEAR(r["runs"][k]["seconds"].get<double>(), 60.02, 1e-9);
  }
  // Slot 1 ran; slot 2 passed without its run. The host normally runs on the simulated day; when
  // local midnight came between the two, the day's later slots have passed without runs too.
  std::vector<int> missed;
  for (const json& x : r["missed"]) missed.push_back(x["slot"].get<int>());
  const bool sameDay = s["plantDate"] == day;
  const std::vector<int> expected = sameDay ? std::vector<int>{2} : std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(missed, expected) << runs->body;
  EXPECT_EQ(r["missed"][0]["time"], day + "T09:00:00.000");
  if (sameDay) {
    // By default: the plant day of now.
    auto today = c.get("/api/history/runs");
    ASSERT_TRUE(today);
    EXPECT_EQ(json::parse(today->body)["runs"], r["runs"]);
  }
  // The changes as the trend reads them: all of them, and thinned to a width (which starts with
  // the value when the range begins).
  const struct {
    std::string query;
    std::vector<std::pair<std::string, std::string>> rows;  // time, value
  } trends[] = {
      {"", {{"T08:00:01.000", "TRUE"}, {"T08:01:01.020", "FALSE"}}},
      {"&width=10", {{"T08:00:00.000", "FALSE"}, {"T08:00:01.000", "TRUE"}, {"T08:01:01.020", "FALSE"}}},
  };
  for (const auto& e : trends) {
    auto h = c.get("/api/history?vars=SUPPLY_OUT_1&from=" + day + "T08:00&to=" + day + "T08:02" + e.query);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->status, 200) << h->body;
    const json rows = json::parse(h->body)["changes"];
    ASSERT_EQ(rows.size(), e.rows.size()) << h->body;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      EXPECT_EQ(rows[k]["time"], day + e.rows[k].first) << h->body;
      EXPECT_EQ(rows[k]["variable"], "SUPPLY_OUT_1");
      EXPECT_EQ(rows[k]["value"], e.rows[k].second);
      EXPECT_EQ(rows[k]["number"], e.rows[k].second == "TRUE" ? 1 : 0);
      EXPECT_TRUE(rows[k]["cycle"].is_number_unsigned()) << h->body;
    }
  }
  for (const char* bad : {"/api/history/runs?from=09:00&to=08:00", "/api/history/runs?from=noon"}) {
    auto refused = c.get(bad);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << bad << ": " << refused->body;
  }

  // The alarm came back with the restart; its state in words and halves, before and after the ack.
  auto alarmOf = [&](const std::string& name) {
    auto a = c.get("/api/alarms");
    if (!a) return json::object();
    const json list = json::parse(a->body)["alarms"];
    for (const json& x : list)
      if (x["name"] == name) return x;
    return json::object({{"missing", a->body}});
  };
  const struct {
    const char* alarm;
    const char* text;
    bool active, acknowledged;
  } before[] = {{"MISSED_RUN", "active, unacknowledged", true, false}, {"RUN_TOO_LONG", "normal", false, true}};
  for (const auto& e : before) {
    const json a = alarmOf(e.alarm);
    EXPECT_EQ(a["stateText"], e.text) << a;
    EXPECT_EQ(a["active"], e.active) << a;
    EXPECT_EQ(a["acknowledged"], e.acknowledged) << a;
  }
  auto ack = c.post("/api/alarms/MISSED_RUN/ack", "", "application/json");
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->status, 200) << ack->body;
  const json acked = alarmOf("MISSED_RUN");
  EXPECT_EQ(acked["state"], "active-acked");
  EXPECT_EQ(acked["stateText"], "active, acknowledged");
  EXPECT_EQ(acked["active"], true);
  EXPECT_EQ(acked["acknowledged"], true);

  host.send("quit");
  EXPECT_EQ(host.waitExit(30s), 0) << host.allOutput();
}

}  // namespace
}  // namespace orvante::test
