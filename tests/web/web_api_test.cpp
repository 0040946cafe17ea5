// The JSON API over HTTP on loopback: every error status with its JSON reason, forces and
// releases reaching the watcher, the state the page reads, runs and log filtering, and the
// write token. Threads: the test thread (client and collecting thread) and the server's.
#include <gtest/gtest.h>

#include <thread>

#include "application/orvante_plant.h"
#include "host/web/operator_page.h"
#include "tests/web/raw_http.h"
#include "tests/web/web_fixture.h"

namespace host::web::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Sends requests to a server on loopback and checks both ends: the reply, and what did or did not
// reach the watcher. The input is made by hand: feed and feedStartup supply trace buffers, addLog
// the messages and setLinks the state of links, so times, runs and countdowns can be worked out
// exactly. State builds up within a test, so the order of feeds, forces and requests matters.
// RawConnection sends the requests that need exact bytes or one lasting connection. An ErrorCase
// is one row of the first table; its content type and body are used for POST and PUT alone.
struct ErrorCase {
  const char* what;
  std::string method;
  std::string path;
  std::string contentType;
  std::string body;
  int status;
};

class WebApi : public WebFixture {};

TEST_F(WebApi, EveryErrorHasItsStatusAndAJsonReasonAndChangesNothing) {
  startServer();
  feedStartup();
  // 20480 bytes that are not JSON either: the answer 413 instead of 400 shows that the size is
  // judged before the content.
  const std::string big(20 * 1024, 'x');
  // Most rows break one thing and keep the rest valid, so the status points at one check. 70000 is
  // above an INT's 32767. CLOCK_SECONDS exists but may not be forced, hence 400 and not 404. The
  // form and text rows matter because a foreign web page can post those types without a CORS
  // preflight, whereas application/json needs one, and OPTIONS is refused.
  const std::vector<ErrorCase> cases = {
      {"unknown path", "GET", "/api/nothing", "", "", 404},
      {"unknown variable", "GET", "/api/variables/NO_SUCH_THING", "", "", 404},
      {"force of an unknown variable", "POST", "/api/force", "application/json", R"({"name":"NO_SUCH","value":"1"})", 404},
      {"release of an unknown variable", "POST", "/api/release", "application/json", R"({"name":"NO_SUCH"})", 404},
      {"bad BOOL", "POST", "/api/force", "application/json", R"({"name":"MANUAL_REQUEST","value":"MAYBE"})", 400},
      {"INT out of range", "POST", "/api/force", "application/json", R"({"name":"RUNS_LEFT","value":"70000"})", 400},
      {"no value", "POST", "/api/force", "application/json", R"({"name":"MANUAL_REQUEST"})", 400},
      {"no name", "POST", "/api/force", "application/json", R"({"value":"TRUE"})", 400},
      {"not JSON", "POST", "/api/force", "application/json", "name=MANUAL_REQUEST", 400},
      {"JSON but no object", "POST", "/api/force", "application/json", "[1,2]", 400},
      {"the host's clock", "POST", "/api/force", "application/json", R"({"name":"CLOCK_SECONDS","value":"5"})", 400},
      {"bad log level", "GET", "/api/log?level=LOUD", "", "", 400},
      {"bad log cursor", "GET", "/api/log?since=yesterday", "", "", 400},
      {"GET on a write", "GET", "/api/force", "", "", 405},
      {"POST on a read", "POST", "/api/state", "application/json", "{}", 405},
      {"PUT", "PUT", "/api/force", "application/json", R"({"name":"MANUAL_REQUEST","value":"TRUE"})", 405},
      {"DELETE", "DELETE", "/api/release", "", "", 405},
      {"OPTIONS (no CORS preflight)", "OPTIONS", "/api/force", "", "", 405},
      {"form post", "POST", "/api/force", "application/x-www-form-urlencoded", "name=MANUAL_REQUEST&value=TRUE", 415},
      {"text post", "POST", "/api/force", "text/plain", R"({"name":"MANUAL_REQUEST","value":"TRUE"})", 415},
      {"body too big", "POST", "/api/force", "application/json", big, 413},
  };
  HttpClient c = client();
  for (const ErrorCase& k : cases) {
    SCOPED_TRACE(k.what);
    // Any method not named here is sent as OPTIONS, so a row with another method needs its own
    // branch.
    std::optional<HttpReply> r = k.method == "GET"      ? c.get(k.path)
                        : k.method == "POST"   ? c.post(k.path, k.body, k.contentType)
                        : k.method == "PUT"    ? c.request("PUT", k.path, {}, k.body, k.contentType)
                        : k.method == "DELETE" ? c.request("DELETE", k.path)
                                               : c.request("OPTIONS", k.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << r->body;
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    const json j = body(r);
    ASSERT_TRUE(j.is_object()) << r->body;
    EXPECT_TRUE(j.contains("error") && j["error"].is_string() && !j["error"].get<std::string>().empty()) << r->body;
    // rfind with position 0 tests for the prefix only. A single such header could allow pages of
    // other origins to read replies.
    for (const auto& [name, value] : r->headers) EXPECT_EQ(name.rfind("Access-Control-", 0), std::string::npos) << name;
    // HTTP requires a 405 to list the allowed methods in Allow.
    if (k.status == 405) {
      EXPECT_FALSE(r->header("Allow").empty());
    }
  }
  // One check after all rows is enough: nothing in the test releases, so a force let through by
  // some row would still be here.
  EXPECT_TRUE(watcher_.forced().empty());
}

TEST_F(WebApi, RequestsOutsideTheLimitsAreRefusedBeforeTheyAreRead) {
  startServer();
  struct RawCase {
    const char* what;
    std::string request;
    int status;
  };
  // Left without the blank line that ends the headers; the table row adds it. The lines are short,
  // so it is their number that exceeds the limit and not the length of one.
  std::string manyHeaders = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 100; ++i) manyHeaders += "X-Filler-" + std::to_string(i) + ": " + std::string(20, 'v') + "\r\n";
  // The chunked body holds one chunk of five bytes and never its end, so the 411 must come without
  // waiting for the rest. The 9000-character header is over 8192 bytes. Both rows with a foreign
  // Host are otherwise complete requests.
  const std::vector<RawCase> cases = {
      {"a page of another name", "GET /api/state HTTP/1.1\r\nHost: plant.example.com\r\n\r\n", 403},
      {"a rebinding write", "POST /api/force HTTP/1.1\r\nHost: evil.example:8080\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", 403},
      {"too many headers", manyHeaders + "\r\n", 431},
      {"a body of unknown length", "POST /api/force HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n", 411},
      {"a header line longer than 8 KB", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(9000, 'v') + "\r\n\r\n", 400},
  };
  for (const RawCase& k : cases) {
    SCOPED_TRACE(k.what);
    // A new connection for each row: status() reads the start of everything received, so on a
    // shared one it would keep showing the first row's answer.
    RawConnection raw(server_->port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(k.request));
    ASSERT_TRUE(raw.readUntil("\r\n\r\n", 5s)) << raw.received();
    EXPECT_EQ(raw.status(), k.status) << raw.received();
    // The body may arrive after the headers, so it is waited for separately.
    EXPECT_TRUE(raw.readUntil("\"error\"", 5s)) << raw.received();
  }
  EXPECT_TRUE(watcher_.forced().empty());
}

// A keep-alive client's requests are all answered on its one connection, reads and writes.
TEST_F(WebApi, AKeepAliveConnectionServesRequestAfterRequest) {
  startServer();
  feedStartup();
  RawConnection c(server_->port());
  ASSERT_TRUE(c.connected());
  const std::string write = R"({"name":"AUTO_ARMED","value":"TRUE"})";
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // Without this, readUntil would find the text of an earlier round and status() would read that
    // round's status line.
    c.received().clear();
    ASSERT_TRUE(c.send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(c.readUntil("\"schedule\"", 5s)) << c.received();
    EXPECT_EQ(c.status(), 200);
    // An HTTP/1.1 connection stays open unless one side says otherwise, so this header would
    // announce the end of it.
    EXPECT_EQ(c.received().find("Connection: close"), std::string::npos) << c.received();
    c.received().clear();
    // Content-Length comes from the body itself. Too large a number would leave the server
    // waiting, and too small a one would make the rest look like the next request.
    ASSERT_TRUE(c.send("POST /api/force HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(write.size()) + "\r\n\r\n" + write));
    ASSERT_TRUE(c.readUntil("\"forced\"", 5s)) << c.received();
    EXPECT_EQ(c.status(), 200);
    EXPECT_EQ(c.received().find("Connection: close"), std::string::npos) << c.received();
  }
  // closed() becomes true only when a read meets the end of the connection, so this covers the
  // reads made above.
  EXPECT_FALSE(c.closed());
}

// The page as served carries the plant's facts in place of its marker, and every name in them
// is a variable of the program's variables file.
TEST_F(WebApi, ThePageCarriesThePlantsFactsAsTheProgramHasThem) {
  startServer();
  const std::optional<HttpReply> r = client().get("/");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  // The marker must be gone: if it were still there, the page would hold the placeholder instead
  // of the facts.
  EXPECT_EQ(r->body.find(kPlantFactsMarker), std::string::npos);
  const std::string open = R"(<script id="plant-facts" type="application/json">)";
  const std::size_t at = r->body.find(open);
  ASSERT_NE(at, std::string::npos);
  const std::size_t from = at + open.size();
  // With these last two arguments the parser returns a discarded value on bad JSON instead of
  // throwing, and is_object() is false for that. If the closing tag is missing, substr simply runs
  // to the end of the page.
  const json facts = json::parse(r->body.substr(from, r->body.find("</script>", from) - from), nullptr, false);
  ASSERT_TRUE(facts.is_object()) << r->body.substr(from, 400);
  namespace plant = orvante::plant;
  // Compared with the program's own constants, so a change there that does not reach the page
  // fails here.
  EXPECT_EQ(facts["outputs"], json(plant::kSupplyOutputs));
  EXPECT_EQ(facts["lamps"], json(plant::kLamps));
  EXPECT_EQ(facts["manualRunSeconds"], plant::kManualRunSeconds);
  std::vector<std::string> names = facts["outputs"].get<std::vector<std::string>>();
  for (const json& lamp : facts["lamps"]) names.push_back(lamp);
  // The keys are roles the page uses; only the values are variable names.
  for (const auto& [role, name] : facts["modes"].items()) names.push_back(name);
  for (const char* key : {"manualRequest", "supplyCycle", "runsLeft", "runDuration"}) names.push_back(facts[key]);
  // Four names come from the single keys above, the others from outputs, lamps and modes. The
  // count guards the loop below, which would pass without complaint if one of those lists came out
  // empty.
  EXPECT_EQ(names.size(), 12u) << facts.dump();
  for (const std::string& name : names) EXPECT_NE(catalog_.find(name), nullptr) << name;
}

TEST_F(WebApi, ForcesAndReleasesReachTheWatcherAsTheConsoleWouldGiveThem) {
  startServer();
  HttpClient c = client();
  struct Force {
    std::string body;
    std::string name;
    std::string shown;
  };
  // The console's syntax, and plain JSON booleans and numbers for convenience.
  const std::vector<Force> forces = {
      {R"({"name":"manual_request","value":"TRUE"})", "MANUAL_REQUEST", "TRUE"},
      {R"({"name":"RUN_TIME","value":"T#1m30s"})", "RUN_TIME", "T#1m30s"},
      {R"({"name":"RUNS_LEFT","value":"16#10"})", "RUNS_LEFT", "16"},
      {R"({"name":"AUTO_ARMED","value":true})", "AUTO_ARMED", "TRUE"},
      {R"({"name":"RUN_DURATION","value":42})", "RUN_DURATION", "42"},
  };
  for (const Force& f : forces) {
    SCOPED_TRACE(f.body);
    // A charset parameter after the media type must not lead to a 415.
    std::optional<HttpReply> r = c.post("/api/force", f.body, "application/json; charset=utf-8");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(body(r)["forced"], f.name);
    EXPECT_EQ(body(r)["value"], f.shown);
    // The watcher keeps forces by the variable's index, so the name is looked up first.
    const Variable* v = catalog_.find(f.name);
    ASSERT_TRUE(watcher_.forced().count(v->index));
    EXPECT_EQ(formatValue(v->type, watcher_.forced().at(v->index)), f.shown);
  }
  // The state lists the forces; a release by name keeps the others.
  feedStartup();
  std::optional<HttpReply> state = c.get("/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(body(state)["forces"].size(), forces.size());
  std::optional<HttpReply> one = c.post("/api/release", R"({"name":"RUN_TIME"})", "application/json");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(body(one)["released"], json::array({"RUN_TIME"}));
  // Five forces were set and one is released, which leaves four for the release of all below.
  EXPECT_EQ(watcher_.forced().size(), forces.size() - 1);
  EXPECT_FALSE(watcher_.forced().count(catalog_.find("RUN_TIME")->index));
  // An empty body releases everything, as "{}" does; a name limits the release to one variable.
  std::optional<HttpReply> all = c.post("/api/release", "", "application/json");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->status, 200);
  EXPECT_EQ(body(all)["released"].size(), forces.size() - 1);
  EXPECT_TRUE(watcher_.forced().empty());
}

TEST_F(WebApi, TheStateShowsModeCountdownValuesAndTheNextSlot) {
  startServer();
  HttpClient c = client();
  // Before the first buffer nothing is known.
  std::optional<HttpReply> r = c.get("/api/state");
  ASSERT_TRUE(r);
  EXPECT_EQ(body(r)["mode"], "unknown");
  // Start-up delay: 120.5 s of 300 s gone; 06:00 is before slot 1 (08:00).
  feedStartup(6025, 120'500);
  r = c.get("/api/state");
  ASSERT_TRUE(r);
  json s = body(r);
  EXPECT_EQ(s["mode"], "startup");
  // 300 s less 120.5 s leaves 179.5 s, shown rounded up to whole seconds.
  EXPECT_EQ(s["startupLeftSeconds"], 180);
  EXPECT_EQ(s["tick"], 6025);
  // 06:00 plus the 120.5 s that have passed.
  EXPECT_EQ(s["plantTime"], "06:02:00.500");
  EXPECT_EQ(s["nextSlot"], 1);
  EXPECT_EQ(s["values"]["STATUS_LAMP"], "TRUE");
  EXPECT_FALSE(s["values"].contains("STARTUP_TIMER.ET"));  // changes every scan: shown as the countdown
  // Fatal, because the lines below index into the array.
  ASSERT_EQ(s["schedule"].size(), 9u);
  EXPECT_EQ(s["schedule"][5]["time"], "13:00:00");
  EXPECT_EQ(s["schedule"][5]["runSeconds"], 300);
  // A server without the history's routes says so (the page then keeps its 30-minute chart),
  // and the page draws the outputs it is told.
  EXPECT_EQ(s["history"], false);
  EXPECT_EQ(s["outputs"], json({"SUPPLY_OUT_1", "SUPPLY_OUT_2", "SUPPLY_OUT_3"}));
  r = c.get("/api/history/runs");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_NE(body(r)["error"].get<std::string>().find("keeps no history"), std::string::npos);
  // Manual mode, a run on output 1, at 09:30: slot 3 (10:00) comes next.
  feed(6026, kDay + 9 * 3'600'000 + 30 * 60'000, {{"MANUAL_MODE", "TRUE"}, {"SUPPLY_OUT_1", "TRUE"}});
  s = body(c.get("/api/state"));
  EXPECT_EQ(s["mode"], "manual");
  EXPECT_EQ(s["values"]["SUPPLY_OUT_1"], "TRUE");
  EXPECT_EQ(s["nextSlot"], 3);
  // The countdown is left out once the delay is over, not sent as zero.
  EXPECT_FALSE(s.contains("startupLeftSeconds"));
  // One buffer clears manual mode and sets automatic mode. It does not mention SUPPLY_OUT_1, whose
  // TRUE from tick 6026 must survive and is read back below.
  feed(6027, kDay + 9 * 3'600'000 + 31 * 60'000, {{"MANUAL_MODE", "FALSE"}, {"AUTO_MODE", "TRUE"}});
  EXPECT_EQ(body(c.get("/api/state"))["mode"], "automatic");
  // A traced variable by name (case ignored); its type and value as the console prints them.
  r = c.get("/api/variables/supply_out_1");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(body(r)["name"], "SUPPLY_OUT_1");
  EXPECT_EQ(body(r)["type"], "BOOL");
  EXPECT_EQ(body(r)["value"], "TRUE");
  // One that is not traced waits for the next buffer; without a collecting thread none comes.
  r = c.get("/api/variables/SPARE_WORD");
  ASSERT_TRUE(r);
  // 503 and not 404: the variable exists, but its value is not known yet.
  EXPECT_EQ(r->status, 503);
  // The list has every variable of the program, values where known.
  r = c.get("/api/variables");
  ASSERT_TRUE(r);
  const json list = body(r)["variables"];
  ASSERT_EQ(list.size(), catalog_.size());
  EXPECT_EQ(list[9]["name"], "SUPPLY_OUT_1");
  EXPECT_EQ(list[9]["value"], "TRUE");
  // A variable whose value has not been seen is listed with null instead of being left out.
  EXPECT_TRUE(list[3]["value"].is_null());
}

TEST_F(WebApi, RunsAreTodaysAndTheLogIsFilteredByLevelAndCycle) {
  startServer();
  // 23:00 of the day before. The run fed there ends at 23:01, before midnight, and must not appear
  // among today's.
  const int64_t yesterday = kDay - 3'600'000;
  feed(10, yesterday, {{"SUPPLY_OUT_2", "TRUE"}});
  feed(11, yesterday + 60'000, {{"SUPPLY_OUT_2", "FALSE"}});
  feed(12, kDay + 9 * 3'600'000 + 1000, {{"SUPPLY_OUT_1", "TRUE"}});
  feed(13, kDay + 9 * 3'600'000 + 62'020, {{"SUPPLY_OUT_1", "FALSE"}});
  feed(14, kDay + 9 * 3'600'000 + 1'201'020, {{"SUPPLY_OUT_2", "TRUE"}});
  HttpClient c = client();
  std::optional<HttpReply> r = c.get("/api/runs");
  ASSERT_TRUE(r);
  const json runs = body(r)["runs"];
  // Two and not three: yesterday's run is missing, and the run still going on counts.
  ASSERT_EQ(runs.size(), 2u) << r->body;
  EXPECT_EQ(runs[0]["output"], "SUPPLY_OUT_1");
  EXPECT_EQ(runs[0]["start"], "09:00:01.000");
  // From 1.000 s to 62.020 s after nine o'clock.
  EXPECT_DOUBLE_EQ(runs[0]["seconds"].get<double>(), 61.02);
  EXPECT_EQ(runs[1]["output"], "SUPPLY_OUT_2");
  // No FALSE was fed for this run, so it has no end yet.
  EXPECT_TRUE(runs[1]["end"].is_null());

  constexpr int64_t kSix = int64_t{6} * 3'600'000;  // 06:00 of the plant's day
  // The first field is the level, where a lower number is graver: 0 is critical and 1 a warning.
  // The third is the tick, which the cases below use to tell the messages apart.
  addLog({1, 0, 0, 0, "RETAIN memory invalid - defaults used", kSix});
  addLog({2, 0, 500, 0, "pump check", kSix + 10'000});
  addLog({0, 0, 1000, 0, "pressure (low) alarm", kSix + 20'000});
  addLog({3, 0, 1500, 0, "detail", kSix + 30'000});
  struct LogCase {
    std::string query;
    std::vector<uint32_t> ticks;
  };
  // A level lets through itself and everything graver, so "warning" gives levels 1 and 0. It may
  // be a name in any case or a number. since includes its own tick: 500 keeps the message of tick
  // 500, while 1001 drops that of tick 1000.
  for (const LogCase& k : std::vector<LogCase>{{"", {0, 500, 1000, 1500}},
                                                 {"?level=warning", {0, 1000}},
                                                 {"?level=2&since=500", {500, 1000}},
                                                 {"?since=1001", {1500}}}) {
    SCOPED_TRACE(k.query);
    r = c.get(("/api/log" + k.query));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    std::vector<uint32_t> ticks;
    // Held in a variable of its own: before C++23, a range-for straight over body(r)["messages"]
    // would walk through a temporary that is already destroyed.
    const json messages = body(r)["messages"];
    for (const json& m : messages) ticks.push_back(m["tick"].get<uint32_t>());
    EXPECT_EQ(ticks, k.ticks) << r->body;
  }
  // Level 0 alone passes this filter, so the first message is the alarm.
  const json critical = body(c.get("/api/log?level=CRITICAL"))["messages"][0];
  EXPECT_EQ(critical["text"], "pressure (low) alarm");
  EXPECT_EQ(critical["level"], "CRITICAL");
  EXPECT_EQ(critical["time"], "06:00:20.000");
}

// The page marks runs by their cause: a slot's, a manual request's (even the first, which
// starts in the scan that latches manual mode) and a forced output's. The state names what the
// outputs drive and how often the stream repeats itself.
TEST_F(WebApi, RunsAreMarkedManualOrForcedAndTheStateCarriesLabelsAndHeartbeat) {
  startServer();
  feedStartup();
  const int64_t at = kDay + 6 * 3'600'000;
  // A forced output during the start-up delay: the program switches nothing then.
  watcher_.force(catalog_.find("SUPPLY_OUT_2")->index, *parseValue(IecType::BOOL, "TRUE").value);
  // The output goes TRUE while its force is set, and the force is released before the FALSE
  // arrives. The run must still be marked as forced afterwards.
  feed(2, at + 1000, {{"SUPPLY_OUT_2", "TRUE"}});
  watcher_.release();
  feed(3, at + 2000, {{"SUPPLY_OUT_2", "FALSE"}});
  // The manual request: output 1 and manual mode in one buffer, the output reported first.
  feed(4, at + 3000, {{"SUPPLY_OUT_1", "TRUE"}, {"MANUAL_MODE", "TRUE"}});
  feed(5, at + 63'000, {{"SUPPLY_OUT_1", "FALSE"}});
  // This buffer does not mention MANUAL_MODE; the mode set at tick 4 still holds and marks this
  // run as manual too.
  feed(6, at + 70'000, {{"SUPPLY_OUT_1", "TRUE"}});
  HttpClient c = client();
  const json runs = body(c.get("/api/runs"))["runs"];
  ASSERT_EQ(runs.size(), 3u) << runs.dump();
  // Each pair is manual first, then forced, in the order in which the runs started.
  const std::vector<std::pair<bool, bool>> marks = {{false, true}, {true, false}, {true, false}};
  for (std::size_t i = 0; i < marks.size(); ++i) {
    EXPECT_EQ(runs[i]["manual"], marks[i].first) << runs[i].dump();
    EXPECT_EQ(runs[i]["forced"], marks[i].second) << runs[i].dump();
  }
  const json state = body(c.get("/api/state"));
  EXPECT_EQ(state["labels"]["SUPPLY_OUT_1"], "Output 1");
  EXPECT_EQ(state["labels"]["STATUS_LAMP"], "Status lamp");
  EXPECT_EQ(state["heartbeatMs"], kEventHeartbeat.count());
}

TEST_F(WebApi, WithATokenEveryWriteNeedsItAndReadsDoNot) {
  // With one shared token there are no separate users or roles: whoever sends it may force and
  // release.
  startServer(testLimits(), WebUsers::fromToken(AccessToken::fromText("s3cret-token")));
  HttpClient c = client();
  struct TokenCase {
    const char* what;
    Headers headers;
    int status;
  };
  // Near misses: the last letter in another case, the token cut short, and the token with one
  // character more.
  const std::vector<TokenCase> cases = {
      {"no token", {}, 401},
      {"wrong token", {{"Authorization", "Bearer s3cret-tokeN"}}, 401},
      {"a prefix of it", {{"Authorization", "Bearer s3cret"}}, 401},
      {"longer", {{"Authorization", "Bearer s3cret-token2"}}, 401},
      {"not a bearer", {{"Authorization", "Basic czNjcmV0LXRva2Vu"}}, 401},
      {"the token", {{"Authorization", "Bearer s3cret-token"}}, 200},
  };
  for (const TokenCase& k : cases) {
    SCOPED_TRACE(k.what);
    // Clears the forces directly at the watcher, so that the count below belongs to this row
    // alone.
    watcher_.release();
    std::optional<HttpReply> r = c.post("/api/force", R"({"name":"MANUAL_REQUEST","value":"TRUE"})", "application/json", k.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << r->body;
    EXPECT_EQ(watcher_.forced().size(), k.status == 200 ? 1u : 0u);
    if (k.status == 401) {
      // HTTP requires a 401 to say which scheme the client should use.
      EXPECT_EQ(r->header("WWW-Authenticate"), "Bearer");
      // The text looked for is the start of the real token and of the wrong ones, so the reply may
      // quote neither.
      EXPECT_EQ(r->body.find("s3cret"), std::string::npos);
    }
    std::optional<HttpReply> release = c.post("/api/release", "{}", "application/json", k.headers);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->status, k.status);
  }
  feedStartup();
  std::optional<HttpReply> state = c.get("/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  // The reads above needed no token; this field is how a client learns that writes do.
  EXPECT_EQ(body(state)["writeNeedsToken"], true);
}

TEST_F(WebApi, ANonLoopbackAddressWithoutATokenIsRefusedBeforeBinding) {
  WebPlant plant;
  plant.catalog = &catalog_;
  plant.watcher = &watcher_;
  plant.live = &live_;
  WebConfig config;
  // The address and its loopback flag are set by hand, without the parser. Neither users nor the
  // insecure flag are given, so start must refuse.
  config.address = ListenAddress{"0.0.0.0", 0, false};
  WebServer server(plant, config);
  std::string error;
  EXPECT_FALSE(server.start(&error));
  EXPECT_NE(error.find("not loopback"), std::string::npos) << error;
  // Port 0 asks the system for a free port, so a socket that had been bound would show another
  // number here.
  EXPECT_EQ(server.port(), 0);
}

}  // namespace
}  // namespace host::web::test

namespace host::web::test {
namespace {

// A link the program depends on that goes down shows in the state with since when and why, and
// an event carries the change; when it is back it shows up again.
TEST_F(WebFixture, TheStateTellsALinkThatIsDown) {
  startServer();
  feedStartup();
  HttpClient c = client();
  // With no links set the state holds an empty array, not a missing field.
  EXPECT_EQ(body(c.get("/api/state"))["links"], nlohmann::json::array());
  // The fields are the name, whether it is up, since when in UTC milliseconds, and the reason. The
  // time needs more than 32 bits.
  setLinks({{"remote I/O 127.0.0.1:1502", false, 1'700'000'000'000, "Connection refused"}});
  const nlohmann::json down = body(c.get("/api/state"))["links"];
  ASSERT_EQ(down.size(), 1u) << down.dump();
  EXPECT_EQ(down[0]["name"], "remote I/O 127.0.0.1:1502");
  EXPECT_EQ(down[0]["up"], false);
  EXPECT_EQ(down[0]["sinceUtcMs"], 1'700'000'000'000);
  EXPECT_EQ(down[0]["why"], "Connection refused");
  // One minute later the same link is up, with no reason. It stays in the list when it comes back
  // instead of dropping out.
  setLinks({{"remote I/O 127.0.0.1:1502", true, 1'700'000'060'000, ""}});
  EXPECT_EQ(body(c.get("/api/state"))["links"][0]["up"], true);
}

}  // namespace
}  // namespace host::web::test
