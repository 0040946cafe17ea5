// The history's JSON API on the host's web server, with a write token: the audit names the web
// client of a force and of a refused one, the history comes as CSV, the alarms list with their
// count, and an acknowledgement keeps the page's write rules.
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
  auto audit = c.get("/api/audit");
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->status, 200) << audit->body;
  const json rows = json::parse(audit->body)["audit"];
  ASSERT_EQ(rows.size(), 2u) << audit->body;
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

}  // namespace
}  // namespace orvante::test
