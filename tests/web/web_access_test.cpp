// Who may do what on the web server: the users file and --add-user's tokens, the three roles
// against the route table, the token that reads need off loopback, the accepted Host names,
// and HTTPS with a certificate that the test makes with openssl and a client that trusts it.
// Threads: the test thread (client and collecting thread) and the server's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/scratch_dir.h"
#include "tests/web/web_fixture.h"

namespace host::web::test {
namespace {

using nlohmann::json;
using orvante::test::ScratchDir;

// Starts with the users file alone, written by WebUsers::addUser and read by WebUsers::load, and
// then gives the loaded users to running servers. The WebAccess fixture writes a file with one
// user per role before each of its tests and keeps the clear tokens that addUser returns, since
// the file holds only hashes. Requests go through the fixture's client, through RawConnection
// where the Host or an endless stream matters, and through curl for HTTPS. fileText returns an
// empty string for a file it cannot open, so a missing file shows up only in the checks that
// follow.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command; its standard output and exit status.
std::pair<std::string, int> shell(const std::string& command) {
  // The pipe carries standard output only; a command whose error text matters must add 2>&1
  // itself.
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose waits for the command and gives its wait status, which holds an exit code only if the
  // command exited by itself. One killed by a signal, or a pipe that never opened, gives -1.
  const int status = p ? pclose(p) : -1;
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

TEST(WebUsers, AddedTokensAreStoredOnlyAsHashesAndIdentifyTheirUser) {
  ScratchDir dir;
  std::string error;
  std::map<std::string, std::string> tokens;
  // Only the first entry spells out std::pair: it fixes the list's element type, and the braces
  // after it convert to that.
  for (const auto& [name, role] : {std::pair{"vera", Role::Viewer}, {"otto", Role::Operator}, {"erin", Role::Engineer}}) {
    std::optional<std::string> token = WebUsers::addUser("users", name, role, &error);
    ASSERT_TRUE(token) << error;
    tokens[name] = *token;
  }
  const std::string text = fileText("users");
  for (const auto& [name, token] : tokens) EXPECT_EQ(text.find(token), std::string::npos) << "clear token of " << name;
  struct stat st {};
  ASSERT_EQ(stat("users", &st), 0);
  // The mask drops the file type bits that st_mode also holds. 0600 lets the owner alone read and
  // write the hashes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A name already in the file is refused even with another role, so addUser cannot change a role.
  // A name with a blank would not fit the file's blank-separated fields.
  EXPECT_FALSE(WebUsers::addUser("users", "otto", Role::Viewer, &error));
  EXPECT_NE(error.find("otto"), std::string::npos);
  EXPECT_FALSE(WebUsers::addUser("users", "bad name", Role::Viewer, &error));

  std::unique_ptr<WebUsers> users = WebUsers::load("users", &error);
  ASSERT_TRUE(users) << error;
  for (int round = 0; round < 2; ++round) {  // the second round is answered from the cache
    for (const auto& [name, token] : tokens) {
      std::optional<Identity> who = users->identify("bearer " + token);
      ASSERT_TRUE(who) << name;
      EXPECT_EQ(who->user, name);
    }
  }
  // Still operator: the refused second entry for otto, as viewer, left the first one as it was.
  EXPECT_EQ(users->identify("Bearer " + tokens["otto"])->role, Role::Operator);
  std::string wrong = tokens["erin"];
  // Picks a letter that surely differs: an 'A' becomes 'B', everything else becomes 'A'. A fixed
  // letter would sometimes leave the token correct.
  wrong[5] = wrong[5] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {wrong, tokens["erin"].substr(1), std::string("erin"), std::string()})
    EXPECT_FALSE(users->identify("Bearer " + bad)) << bad;
  EXPECT_FALSE(users->identify("Basic " + tokens["erin"]));
}

TEST(WebUsers, AMalformedUsersFileIsRefusedNamingTheLine) {
  ScratchDir dir;
  // Well formed, so that each row below using it fails for the one field it breaks and not for its
  // hash.
  const std::string hash = "$argon2id$v=19$m=1024,t=3,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";
  struct Case {
    std::string text;
    std::string says;
  };
  // A duplicate is reported at the second entry, hence users:2. "ann viewer secret" has the right
  // number of fields and so gets as far as the hash check, while a fourth field fails the count.
  const std::vector<Case> cases = {
      {"", "lists nobody"},
      {"# only a comment\n", "lists nobody"},
      {"ann viewer\n", "users:1: expected NAME ROLE HASH"},
      {"ann admin " + hash + "\n", "users:1: the role must be"},
      {"ann viewer " + hash + "\nann engineer " + hash + "\n", "users:2: the user ann is listed twice"},
      {"ann viewer secret\n", "users:1: the hash is not"},
      {"ann viewer " + hash + " extra\n", "users:1: expected NAME ROLE HASH"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    // Opening for output truncates, so each row replaces the file of the row before.
    std::ofstream("users") << k.text;
    std::string error;
    EXPECT_FALSE(WebUsers::load("users", &error));
    EXPECT_NE(error.find(k.says), std::string::npos) << error;
  }
}

// SetUp only prepares the users; each test starts its own server, since addresses, TLS files and
// Host names differ between them.
class WebAccess : public WebFixture {
 protected:
  void SetUp() override {
    std::string error;
    for (const auto& [name, role] : {std::pair{"vera", Role::Viewer}, {"otto", Role::Operator}, {"erin", Role::Engineer}}) {
      std::optional<std::string> token = WebUsers::addUser(dir_.path() / "users", name, role, &error);
      // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can use
      // users_ and tokens_ without checking them.
      ASSERT_TRUE(token) << error;
      tokens_[name] = *token;
    }
    users_ = WebUsers::load(dir_.path() / "users", &error);
    ASSERT_TRUE(users_) << error;
  }
  ScratchDir dir_;
  std::map<std::string, std::string> tokens_;
  std::shared_ptr<const WebUsers> users_;
};

TEST_F(WebAccess, EachRoleMayDoWhatItsRoutesAllowAndEveryWriteNamesItsUser) {
  startServer(testLimits(), users_);
  feedStartup();
  const std::string force = R"({"name":"AUTO_ARMED","value":"TRUE"})";
  const std::string press = R"({"name":"MANUAL_REQUEST","held":true})";
  struct Case {
    std::string user;  // empty: no token
    std::string method, path, body;
    int status;
  };
  // The rows share one server and run in order: erin's release takes back erin's force, and otto's
  // press comes after it so that it is still there at the end. 401 means that nobody is signed in,
  // 403 that the user's role is too low.
  const std::vector<Case> cases = {
      {"", "GET", "/api/state", "", 200},  // loopback: reads need no token
      {"vera", "GET", "/api/state", "", 200},
      {"vera", "POST", "/api/force", force, 403},
      {"vera", "POST", "/api/release", "{}", 403},
      {"otto", "POST", "/api/force", force, 403},
      {"otto", "POST", "/api/release", "{}", 403},
      {"erin", "POST", "/api/force", force, 200},
      {"erin", "POST", "/api/release", "{}", 200},
      {"", "POST", "/api/force", force, 401},
      {"vera", "POST", "/api/press", press, 403},
      {"otto", "POST", "/api/press", press, 200},
      {"vera", "POST", "/api/alarms/LOW_PRESSURE/ack", "{}", 403},
      // Without a history the acknowledgement answers as an unknown path does.
      {"otto", "POST", "/api/alarms/LOW_PRESSURE/ack", "{}", 404},
  };
  HttpClient c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.user + " " + k.method + " " + k.path);
    std::optional<HttpReply> r =
        c.request(k.method, k.path, k.user.empty() ? Headers{} : bearer(tokens_[k.user]), k.body, k.method == "POST" ? "application/json" : "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << r->body;
    if (k.status == 403) {
      // The refusal names the lowest role that would do. Presses and alarm acknowledgements need
      // an operator, forces and releases an engineer: vera is told "operator" for /api/press, otto
      // "engineer" for /api/force.
      const std::string needed = k.path == "/api/press" || k.path.rfind("/api/alarms/", 0) == 0 ? "operator" : "engineer";
      EXPECT_NE(r->body.find("needs the role " + needed), std::string::npos) << r->body;
    }
  }
  // erin's force, then erin's release; otto's press is the one force left, until its pulse ends.
  EXPECT_EQ(watcher_.forced().size(), 1u);
  // Ends the running pulse now, so the test need not wait for its timeout.
  momentary_.stop();
  EXPECT_TRUE(watcher_.forced().empty());
  const std::vector<std::string> log = hostLog();
  // Exactly the three writes that took effect: the refused requests leave no line, and neither
  // does the end of the pulse.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "web: erin (engineer) forced AUTO_ARMED = TRUE");
  EXPECT_EQ(log[1], "web: erin (engineer) released [\"AUTO_ARMED\"]");
  EXPECT_EQ(log[2], "web: otto (operator) pressed MANUAL_REQUEST");

  // Who is signed in, for the page.
  for (const auto& [name, role] : {std::pair{"vera", "viewer"}, {"otto", "operator"}, {"erin", "engineer"}}) {
    const json who = body(c.get("/api/whoami", bearer(tokens_[name])));
    EXPECT_EQ(who, json({{"user", name}, {"role", role}}));
    EXPECT_EQ(body(c.get("/api/state", bearer(tokens_[name])))["signedIn"]["user"], name);
  }
  // On loopback a request without a token counts as a viewer with no name.
  EXPECT_EQ(body(c.get("/api/whoami")), json({{"user", nullptr}, {"role", "viewer"}}));
  // A wrong token is not treated like a missing one: it gets 401 even where no token at all would
  // do.
  std::optional<HttpReply> wrong = c.get("/api/whoami", bearer(tokens_["erin"] + "x"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
}

TEST_F(WebAccess, OffLoopbackReadsNeedATokenAndOnlyTheListedHostNamesPass) {
  // The server's rules for an address other than loopback, on 127.0.0.1 so that the test's
  // traffic stays on this machine.
  WebConfig config;
  // The last field is the loopback flag. The server goes by it and not by the address, so false
  // brings in the stricter rules; port 0 lets the system choose a free port.
  config.address = ListenAddress{"127.0.0.1", 0, false};
  config.users = users_;
  config.hostNames = {"plant-gw", "10.1.2.3"};
  // Without TLS files, an address off loopback starts only with this flag.
  config.insecure = true;
  config.limits = testLimits();
  startWith(config);
  feedStartup();
  struct Case {
    const char* what;
    std::string host;
    std::string user;
    std::string path;
    int status;
  };
  // A Host matches as a whole name, with case and port ignored. The rows ending in 403 carry
  // vera's valid token, so the Host alone refuses them. The query argument counts for /events
  // only, because a browser's EventSource cannot set an Authorization header.
  const std::vector<Case> cases = {
      {"no token", "plant-gw", "", "/api/state", 401},
      {"no token, the stream", "plant-gw", "", "/events", 401},
      {"the page itself needs none", "plant-gw", "", "/", 200},
      {"the stream with the token as a query argument", "plant-gw", "", "/events?access_token=" + tokens_["vera"], 200},
      {"the API does not take it so", "plant-gw", "", "/api/state?access_token=" + tokens_["vera"], 401},
      {"a viewer", "plant-gw:8080", "vera", "/api/state", 200},
      {"the name in another case", "PLANT-GW", "vera", "/api/state", 200},
      {"the listed address", "10.1.2.3:80", "vera", "/api/state", 200},
      {"a rebinding name", "evil.example", "vera", "/api/state", 403},
      {"loopback names are not listed", "127.0.0.1", "vera", "/api/state", 403},
      {"a suffix of a listed name", "x.plant-gw", "vera", "/api/state", 403},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Only the status line is read: the stream never ends by itself.
    RawConnection raw(server_->port());
    std::string request = "GET " + k.path + " HTTP/1.1\r\nHost: " + k.host + "\r\n";
    if (!k.user.empty()) request += "Authorization: Bearer " + tokens_[k.user] + "\r\n";
    ASSERT_TRUE(raw.send(request + "\r\n"));
    ASSERT_TRUE(raw.readUntil("\r\n\r\n", std::chrono::seconds(5))) << raw.received();
    EXPECT_EQ(raw.status(), k.status) << raw.received();
  }
}

TEST_F(WebAccess, AnAddressOffLoopbackIsServedOnlyWithUsersAndWithTlsOrInsecure) {
  struct Case {
    bool users, insecure;
    std::string says;  // empty: starts
  };
  // The first two rows each lack one of the two conditions, so the message must name the option
  // for that one. The third meets both and starts.
  for (const Case& k : std::vector<Case>{{false, true, "--http-users"}, {true, false, "--http-insecure"}, {true, true, ""}}) {
    WebPlant plant;
    plant.catalog = &catalog_;
    plant.watcher = &watcher_;
    plant.live = &live_;
    WebConfig config;
    config.address = ListenAddress{"127.0.0.1", 0, false};
    if (k.users) config.users = users_;
    config.insecure = k.insecure;
    WebServer server(plant, config);
    std::string error;
    // One comparison covers both outcomes: start must succeed exactly when the row names no
    // complaint.
    EXPECT_EQ(server.start(&error), k.says.empty()) << error;
    if (!k.says.empty()) {
      EXPECT_NE(error.find(k.says), std::string::npos) << error;
    }
    server.stop();
  }
}

TEST_F(WebAccess, HttpsServesThePageAndTheApiWithATrustedCertificate) {
  const std::string cert = (dir_.path() / "cert.pem").string();
  const std::string key = (dir_.path() / "key.pem").string();
  const auto [out, made] = shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
                                 "subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " + key + " -out " + cert + " 2>&1");
  ASSERT_EQ(made, 0) << out;
  // TlsFiles takes the PEM texts and not the paths, certificate first. Both are strings, so
  // swapping them would still compile.
  startServer(testLimits(), users_, TlsFiles{fileText(cert), fileText(key)});
  feedStartup();
  const std::string url = "https://127.0.0.1:" + std::to_string(server_->port());
  // Drops the body and prints the status code alone, so the whole output can be compared with
  // "200" or "403".
  const std::string curl = "curl -s --max-time 10 --cacert " + cert + " -o /dev/null -w '%{http_code}' ";
  EXPECT_EQ(shell(curl + url + "/").first, "200");
  EXPECT_EQ(shell(curl + url + "/api/state").first, "200");
  // Roles hold over HTTPS as they do over HTTP: the same release is refused to the viewer and
  // allowed to the engineer.
  EXPECT_EQ(shell(curl + "-H 'Authorization: Bearer " + tokens_["vera"] +
                  "' -H 'Content-Type: application/json' --data '{}' " + url + "/api/release").first, "403");
  EXPECT_EQ(shell(curl + "-H 'Authorization: Bearer " + tokens_["erin"] +
                  "' -H 'Content-Type: application/json' --data '{}' " + url + "/api/release").first, "200");
  // Without the certificate the client does not trust the server; plain HTTP gets no reply.
  EXPECT_NE(shell("curl -s --max-time 10 -o /dev/null " + url + "/api/state").second, 0);
  std::optional<HttpReply> plain = client().get("/api/state");
  EXPECT_FALSE(plain && plain->status == 200);
}

}  // namespace
}  // namespace host::web::test
