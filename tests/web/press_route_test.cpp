// POST /api/press over HTTP: a press forces the push-button input TRUE and answers the pulse's
// state, a let-go ends it without a force of FALSE, renewals that stop let the host end it, and
// bodies that name no pressable input are refused with 400 and change nothing.
// Threads: the test thread (client), the server's threads and the pulses' ender thread.
#include <gtest/gtest.h>

#include <thread>

#include "tests/web/web_fixture.h"

namespace host::web::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class WebPress : public WebFixture {
 protected:
  std::optional<HttpReply> press(const HttpClient& c, const std::string& body) { return c.post("/api/press", body, "application/json"); }
  bool requestForced() { return watcher_.forced().count(catalog_.find("MANUAL_REQUEST")->index) != 0; }
};

TEST_F(WebPress, BodiesThatNameNoPushButtonAreRefusedAndForceNothing) {
  startServer();
  HttpClient c = client();
  const std::pair<const char*, const char*> cases[] = {
      {"{\"name\":\"MANUAL_REQUEST\",", "not a JSON object"},
      {R"(["MANUAL_REQUEST"])", "not a JSON object"},
      {R"({"held":true})", "\"name\""},
      {R"({"name":"MANUAL_REQUEST"})", "\"held\""},
      {R"({"name":"MANUAL_REQUEST","held":"yes"})", "\"held\""},
      {R"({"name":"SUPPLY_OUT_1","held":true})", "not a push-button input"},  // a BOOL output
      {R"({"name":"RUNS_LEFT","held":true})", "not a push-button input"},     // not a BOOL
      {R"({"name":"NO_SUCH","held":true})", "not a push-button input"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    std::optional<HttpReply> r = press(c, text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_NE(body(r)["error"].get<std::string>().find(reason), std::string::npos) << r->body;
  }
  EXPECT_TRUE(watcher_.forced().empty());
}

TEST_F(WebPress, APressIsHeldWhileRenewedAndEndsWithoutAForceAtTheLetGo) {
  startServer();
  HttpClient c = client();
  std::optional<HttpReply> r = press(c, R"({"name":"manual_request","held":true})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body(r), (json{{"name", "MANUAL_REQUEST"}, {"held", true}, {"leftMs", 1000}}));
  ASSERT_TRUE(requestForced());
  EXPECT_EQ(formatValue(IecType::BOOL, watcher_.forced().begin()->second), "TRUE");
  // The state lists the force while the pulse runs.
  feedStartup();
  EXPECT_EQ(body(client().get("/api/state"))["forces"], json::array({{{"name", "MANUAL_REQUEST"}, {"value", "TRUE"}}}));
  // A let-go (after the shortest pulse, or at once) leaves no force of the request behind.
  std::optional<HttpReply> letGo = press(c, R"({"name":"MANUAL_REQUEST","held":false})");
  ASSERT_TRUE(letGo);
  ASSERT_EQ(letGo->status, 200);
  EXPECT_LE(body(letGo)["leftMs"].get<int>(), MomentaryCommands::kShortestPulse.count());
  momentary_.start();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (requestForced() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(requestForced());
  EXPECT_TRUE(watcher_.forced().empty());
}

TEST_F(WebPress, RenewalsThatStopLetTheHostEndThePulseWithinItsTimeout) {
  startServer();
  momentary_.start();
  HttpClient c = client();
  auto lastRenewal = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    lastRenewal = std::chrono::steady_clock::now();  // the host renews after this instant
    std::optional<HttpReply> r = press(c, R"({"name":"MANUAL_REQUEST","held":true})");
    ASSERT_TRUE(r);
    ASSERT_TRUE(body(r)["held"].get<bool>());
    ASSERT_TRUE(requestForced()) << "renewal " << i;
  }
  // The client goes silent, as a browser that died: the host ends the pulse by itself.
  while (requestForced() && std::chrono::steady_clock::now() < lastRenewal + 10s) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(requestForced());
  EXPECT_GE(std::chrono::steady_clock::now() - lastRenewal, MomentaryCommands::kRenewalTimeout);
  std::optional<HttpReply> after = press(c, R"({"name":"MANUAL_REQUEST","held":false})");
  ASSERT_TRUE(after);
  EXPECT_EQ(body(after)["held"], false);
}

}  // namespace
}  // namespace host::web::test
