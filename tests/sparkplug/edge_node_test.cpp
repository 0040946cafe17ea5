// orvante-host as a Sparkplug B edge node, seen by a host application that is not ours
// (Node.js with npm's mqtt and sparkplug-payload) through Debian's mosquitto, each started by
// the test on loopback: births with every metric and the Will's bdSeq, data by exception
// through a supply run, commands (a rejected write, a rebirth, the manual request), the death
// of a killed host from the broker, store and forward across a broker outage, a primary host
// that goes offline and online, and a bridge from a site broker to a central one.
// Threads: the test thread runs every process as a child.

// GCC 12 reports -Wmaybe-uninitialized inside <regex> under the sanitizers (a known false
// positive of the compiler); the whole file is kept free of it.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <set>

#include "host/module/variable_catalog.h"
#include "host/sparkplug/metric_map.h"
#include "tests/sparkplug/sparkplug_peers.h"

namespace orvante::test::sparkplug {
namespace {

namespace sp = host::sparkplug;

#define SKIP_WITHOUT_PEERS()                                   \
  do {                                                         \
    if (const std::string why = peersMissing(); !why.empty()) \
      GTEST_SKIP() << why;                                     \
  } while (0)

const host::VariableCatalog& catalog() {
  static const host::VariableCatalog c = [] {
    std::string error;
    std::optional<host::VariableCatalog> loaded = host::VariableCatalog::load(ORVANTE_BINARY_DIR "/orvante-variables.csv", &error);
    if (!loaded) throw std::runtime_error(error);
    return std::move(*loaded);
  }();
  return c;
}

uint64_t aliasOf(const std::string& name) {
  static const sp::MetricMap map = sp::MetricMap::defaultMap(catalog());
  return map.byName(name)->alias;
}

// The values of one metric (by alias) in a DDATA payload.
std::vector<json> valuesOf(const json& payload, uint64_t alias) {
  std::vector<json> found;
  for (const json& m : payload["metrics"]) {
    if (m.value("alias", uint64_t{0}) == alias) found.push_back(m);
  }
  return found;
}

// A broker and a host application subscribed to it, in a scratch directory.
struct BrokerAndApp {
  explicit BrokerAndApp(const std::string& name, const std::string& brokerExtra = {}, const std::string& clientId = {})
      : dir(freshDirectory("sparkplug-broker-" + name)), broker(dir, freePort(), brokerExtra), app(broker.url(), clientId) {}
  ~BrokerAndApp() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  Broker broker;
  HostApp app;
};

TEST(SparkplugEdgeNode, BirthsCarryEveryMetricAndAKilledHostsDeathComesFromTheBrokerWithTheSameBdSeq) {
  SKIP_WITHOUT_PEERS();
  BrokerAndApp peers("births");
  ASSERT_TRUE(peers.broker.up());
  ASSERT_TRUE(peers.app.waitSubscribed()) << peers.app.allOutput();
  EdgeHostRun run("births", peers.broker.port(), {"--start-time", "06:00:00", "--quiet"});

  const std::optional<json> nbirth = peers.app.message("/orvante/NBIRTH/births");
  ASSERT_TRUE(nbirth) << run.host.allOutput() << peers.app.allOutput();
  EXPECT_EQ((*nbirth)["seq"], 0);
  const json* bdSeq = metricNamed(*nbirth, "bdSeq");
  ASSERT_TRUE(bdSeq) << nbirth->dump();
  EXPECT_EQ((*bdSeq)["type"], "Int64");
  const json* rebirth = metricNamed(*nbirth, "Node Control/Rebirth");
  ASSERT_TRUE(rebirth) << nbirth->dump();
  EXPECT_EQ((*rebirth)["type"], "Boolean");
  EXPECT_EQ((*rebirth)["value"], false);

  const std::optional<json> dbirth = peers.app.message("/orvante/DBIRTH/births/ORVANTE");
  ASSERT_TRUE(dbirth) << peers.app.allOutput();
  EXPECT_EQ((*dbirth)["seq"], 1);
  // Every metric of the built-in map, with name, alias, datatype and value; aliases unique.
  const sp::MetricMap map = sp::MetricMap::defaultMap(catalog());
  ASSERT_EQ((*dbirth)["metrics"].size(), map.metrics().size()) << dbirth->dump();
  std::set<uint64_t> aliases;
  for (const sp::Metric& m : map.metrics()) {
    const json* got = metricNamed(*dbirth, m.variable->name);
    ASSERT_TRUE(got) << m.variable->name << " missing in " << dbirth->dump();
    EXPECT_EQ((*got)["alias"], m.alias);
    EXPECT_TRUE(got->contains("type") && got->contains("value") && !(*got)["value"].is_null()) << got->dump();
    aliases.insert((*got)["alias"].get<uint64_t>());
  }
  EXPECT_EQ(aliases.size(), map.metrics().size());
  EXPECT_EQ((*metricNamed(*dbirth, "MANUAL_MODE"))["value"], false);
  EXPECT_EQ((*metricNamed(*dbirth, "RUNS_LEFT"))["type"], "Int16");

  // The host dies without a word: the broker publishes the Will, the NDEATH of this session.
  run.host.signal(SIGKILL);
  const std::optional<json> ndeath = peers.app.message("/orvante/NDEATH/births");
  ASSERT_TRUE(ndeath) << peers.app.allOutput();
  const json* deathSeq = metricNamed(*ndeath, "bdSeq");
  ASSERT_TRUE(deathSeq) << ndeath->dump();
  EXPECT_EQ((*deathSeq)["value"], (*bdSeq)["value"]);
  EXPECT_FALSE(ndeath->contains("seq") && !(*ndeath)["seq"].is_null()) << ndeath->dump();
}

TEST(SparkplugEdgeNode, ASupplyRunComesAsDataByExceptionStampedAtItsCycles) {
  SKIP_WITHOUT_PEERS();
  BrokerAndApp peers("run");
  ASSERT_TRUE(peers.app.waitSubscribed()) << peers.app.allOutput();
  // The 09:00 supply cycle with runs and pauses of one second.
  EdgeHostRun run("run", peers.broker.port(),
                  {"--start-time", "08:59:58", "--force", "AUTO_MODE=TRUE", "--at", "08:59:59 force AUTO_ARMED TRUE",
                   "--force", "RUN_TIME=T#1s", "--force", "PAUSE_TIMER.PT=T#1s", "--watch", "SUPPLY_OUT_1"});
  const std::optional<json> dbirth = peers.app.message("/DBIRTH/run/ORVANTE");
  ASSERT_TRUE(dbirth) << run.host.allOutput();
  ASSERT_TRUE(run.host.waitOut("SUPPLY_OUT_1 = FALSE", 30s)) << run.host.allOutput();  // the start
  ASSERT_TRUE(run.host.waitOut("SUPPLY_OUT_1 = TRUE", 30s)) << run.host.allOutput();
  ASSERT_TRUE(run.host.waitOut("SUPPLY_OUT_1 = FALSE", 30s)) << run.host.allOutput();

  // DDATA from seq 2 on, one more each, the metrics by alias only, until SUPPLY_OUT_1 is off.
  std::vector<json> out1;
  uint64_t expectedSeq = 2;
  // The births carry the newest values with their cycles' stamps; the data after them is newer.
  int64_t lastStamp = 0;
  for (const json& m : (*dbirth)["metrics"]) lastStamp = std::max(lastStamp, m["timestamp"].get<int64_t>());
  const int64_t birthStamp = lastStamp;
  while (out1.size() < 2) {
    const std::optional<json> data = peers.app.message("/DDATA/run/ORVANTE");
    ASSERT_TRUE(data) << peers.app.allOutput();
    EXPECT_EQ((*data)["seq"], expectedSeq % 256);
    expectedSeq = (*data)["seq"].get<uint64_t>() + 1;
    for (const json& m : (*data)["metrics"]) {
      EXPECT_FALSE(m.contains("name")) << m.dump();
      // Changes made before the births (a slow start: the program ran before the session was
      // up) are sent once, after them, as history older than the births; the rest is newer.
      if (m.value("isHistorical", false)) {
        EXPECT_LE(m["timestamp"].get<int64_t>(), birthStamp) << m.dump();
        continue;
      }
      EXPECT_GE(m["timestamp"].get<int64_t>(), lastStamp) << m.dump();
      lastStamp = m["timestamp"];
    }
    for (const json& m : valuesOf(*data, aliasOf("SUPPLY_OUT_1")))
      if (!m.value("isHistorical", false)) out1.push_back(m);
  }
  ASSERT_EQ(out1[0]["value"], true);
  ASSERT_EQ(out1[1]["value"], false);
  // Stamped at the cycles that switched the output, not at their publication: the run lasts
  // the forced second, exactly as long as between the host's watch lines of those cycles
  // ("HH:MM:SS.mmm  #TICK  SUPPLY_OUT_1 = TRUE", on the plant clock).
  const int64_t runMs = out1[1]["timestamp"].get<int64_t>() - out1[0]["timestamp"].get<int64_t>();
  EXPECT_GE(runMs, 1000);
  std::vector<int64_t> watchedMs;
  const std::regex watchLine(R"(^(\d\d):(\d\d):(\d\d)\.(\d\d\d)  #\d+  SUPPLY_OUT_1 = (TRUE|FALSE)$)");
  for (const std::string& l : run.host.outLines()) {
    std::smatch m;
    if (!std::regex_search(l, m, watchLine)) continue;
    watchedMs.push_back(((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 + std::stoll(m[4]));
  }
  ASSERT_EQ(watchedMs.size(), 3u) << run.host.allOutput();  // the start, on, off
  EXPECT_EQ(runMs, watchedMs[2] - watchedMs[1]) << run.host.allOutput();
  run.host.signal(SIGTERM);
  EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
  // A clean stop: DDEATH with the next seq, then the node's own NDEATH.
  EXPECT_TRUE(peers.app.message("/DDEATH/run/ORVANTE")) << peers.app.allOutput();
  EXPECT_TRUE(peers.app.message("/NDEATH/run")) << peers.app.allOutput();
}

TEST(SparkplugEdgeNode, CommandsRefuseReadOnlyAndUnknownMetricsRebirthAndGiveTheManualRequest) {
  SKIP_WITHOUT_PEERS();
  BrokerAndApp peers("cmd");
  ASSERT_TRUE(peers.app.waitSubscribed()) << peers.app.allOutput();
  EdgeHostRun run("cmd", peers.broker.port(), {"--start-time", "06:00:00", "--watch", "MANUAL_MODE"});
  ASSERT_TRUE(peers.app.message("/DBIRTH/cmd/ORVANTE")) << run.host.allOutput();
  run.host.send("status");
  EXPECT_TRUE(run.host.waitOut("^sparkplug 127\\.0\\.0\\.1:[0-9]+: online \\(bdSeq 0\\); node orvante/cmd, sessions 1", 10s))
      << run.host.allOutput();
  const std::string dcmd = "spBv1.0/orvante/DCMD/cmd/ORVANTE";

  // Refused writes: a read-only output, an unknown metric, a value of the wrong type. Each is
  // logged; no force follows.
  ASSERT_TRUE(peers.app.publish(dcmd, {{"timestamp", 1}, {"metrics", {
      {{"name", "SUPPLY_OUT_2"}, {"type", "Boolean"}, {"value", true}},
      {{"name", "NO_SUCH_METRIC"}, {"type", "Boolean"}, {"value", true}},
      {{"name", "MANUAL_REQUEST"}, {"type", "Int32"}, {"value", 1}}}}}));
  EXPECT_TRUE(run.host.waitOut("DCMD write of SUPPLY_OUT_2 refused: the metric is read-only$", 30s)) << run.host.allOutput();
  EXPECT_TRUE(run.host.waitOut("DCMD write of NO_SUCH_METRIC refused: no such metric$", 10s)) << run.host.allOutput();
  EXPECT_TRUE(run.host.waitOut("DCMD write of MANUAL_REQUEST refused: bad value: a Boolean value expected$", 10s))
      << run.host.allOutput();
  run.host.send("forces");
  EXPECT_TRUE(run.host.waitOut("^no forces$", 10s)) << run.host.allOutput();

  // A rebirth: NBIRTH with seq 0 and the same bdSeq, then the DBIRTH.
  ASSERT_TRUE(peers.app.publish("spBv1.0/orvante/NCMD/cmd",
                                {{"timestamp", 1}, {"metrics", {{{"name", "Node Control/Rebirth"}, {"type", "Boolean"}, {"value", true}}}}}));
  const std::optional<json> again = peers.app.message("/NBIRTH/cmd");
  ASSERT_TRUE(again) << peers.app.allOutput();
  EXPECT_EQ((*again)["seq"], 0);
  EXPECT_EQ((*metricNamed(*again, "bdSeq"))["value"], 0);
  const std::optional<json> dbirth = peers.app.message("/DBIRTH/cmd/ORVANTE");
  ASSERT_TRUE(dbirth) << peers.app.allOutput();
  EXPECT_EQ((*dbirth)["seq"], 1);

  // The manual request, by alias, during the start-up delay: manual mode, and the request
  // goes back to FALSE by itself (a momentary command).
  ASSERT_TRUE(peers.app.publish(dcmd, {{"timestamp", 1}, {"metrics", {{{"alias", aliasOf("MANUAL_REQUEST")}, {"type", "Boolean"}, {"value", true}}}}}));
  ASSERT_TRUE(run.host.waitOut("MANUAL_MODE = TRUE", 30s)) << run.host.allOutput();
  bool manual = false, released = false;
  for (int i = 0; i < 100 && !(manual && released); ++i) {
    const std::optional<json> data = peers.app.message("/DDATA/cmd/ORVANTE");
    ASSERT_TRUE(data) << peers.app.allOutput();
    for (const json& m : valuesOf(*data, aliasOf("MANUAL_MODE"))) manual = manual || m["value"] == true;
    for (const json& m : valuesOf(*data, aliasOf("MANUAL_REQUEST"))) released = released || (manual && m["value"] == false);
  }
  EXPECT_TRUE(manual && released) << peers.app.allOutput();
  // Then the host ends the pulse itself and withdraws the force: the console's list of forces
  // comes back empty.
  bool noForces = false;
  for (int i = 0; i < 60 && !noForces; ++i) {
    run.host.send("forces");
    noForces = run.host.waitOut("^no forces$", 500ms).has_value();
  }
  EXPECT_TRUE(noForces) << run.host.allOutput();
  run.host.signal(SIGTERM);
  EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
}

TEST(SparkplugEdgeNode, ABrokerOutageEndsWithANewBirthAndTheOutagesChangesAsHistoricalMetricsInOrder) {
  SKIP_WITHOUT_PEERS();
  // The broker keeps the host application's session across its restart, and queues what
  // comes for it while it reconnects.
  const std::filesystem::path scratch = freshDirectory("sparkplug-outage-db");
  // A broker started as root runs as the mosquitto user: the database folder is open to it.
  std::filesystem::permissions(scratch, std::filesystem::perms::all);
  BrokerAndApp peers("outage",
                     "persistence true\npersistence_location " + scratch.string() + "/\nqueue_qos0_messages true\n",
                     "orvante-outage-app");
  ASSERT_TRUE(peers.app.waitSubscribed()) << peers.app.allOutput();
  std::ofstream(peers.dir / "map.csv") << "variable,access\nSPARE_WORD,ro\nMANUAL_REQUEST,rw\n";
  EdgeHostRun run("outage", peers.broker.port(),
                  {"--start-time", "06:00:00", "--mqtt-map", (peers.dir / "map.csv").string(), "--watch", "SPARE_WORD"});
  const std::optional<json> first = peers.app.message("/NBIRTH/outage");
  ASSERT_TRUE(first) << run.host.allOutput();
  EXPECT_EQ((*metricNamed(*first, "bdSeq"))["value"], 0);
  const std::optional<json> dbirth = peers.app.message("/DBIRTH/outage/ORVANTE");
  ASSERT_TRUE(dbirth);
  const uint64_t spare = (*metricNamed(*dbirth, "SPARE_WORD"))["alias"];

  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(peers.broker.stop());
  ASSERT_TRUE(run.host.waitOut("sparkplug: broker .* connection lost", 30s)) << run.host.allOutput();
  // Changes while nothing can be published, each in a cycle of its own.
  for (int k = 1; k <= 8; ++k) {
    run.host.send("force SPARE_WORD " + std::to_string(k));
    ASSERT_TRUE(run.host.waitOut("#[0-9]+  SPARE_WORD = " + std::to_string(k) + "$", 30s)) << run.host.allOutput();
  }
  std::this_thread::sleep_until(stopped + 5s);  // the outage lasts five seconds
  ASSERT_TRUE(peers.broker.restart());

  const std::optional<json> second = peers.app.message("/NBIRTH/outage");
  ASSERT_TRUE(second) << run.host.allOutput() << peers.app.allOutput();
  EXPECT_EQ((*metricNamed(*second, "bdSeq"))["value"], 1);
  const std::optional<json> reborn = peers.app.message("/DBIRTH/outage/ORVANTE");
  ASSERT_TRUE(reborn);
  EXPECT_EQ((*metricNamed(*reborn, "SPARE_WORD"))["value"], 8);
  const std::optional<json> history = peers.app.message("/DDATA/outage/ORVANTE");
  ASSERT_TRUE(history) << peers.app.allOutput();
  std::vector<int> values;
  int64_t last = 0;
  for (const json& m : valuesOf(*history, spare)) {
    EXPECT_TRUE(m.value("isHistorical", false)) << m.dump();
    EXPECT_GT(m["timestamp"].get<int64_t>(), last);
    last = m["timestamp"];
    values.push_back(m["value"]);
  }
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8})) << history->dump();
  EXPECT_LT(last, (*reborn)["timestamp"].get<int64_t>());
  EXPECT_TRUE(std::filesystem::exists(scratch / "mosquitto.db")) << "the broker kept no session";
  run.host.signal(SIGTERM);
  EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
  std::filesystem::remove_all(scratch);
}

TEST(SparkplugEdgeNode, BirthsWaitForThePrimaryHostAndAnOlderStateIsIgnored) {
  SKIP_WITHOUT_PEERS();
  BrokerAndApp peers("primary");
  ASSERT_TRUE(peers.app.waitSubscribed()) << peers.app.allOutput();
  ASSERT_TRUE(peers.app.publishState("SCADA", true, 1000));
  EdgeHostRun run("primary", peers.broker.port(), {"--start-time", "06:00:00", "--sparkplug-host-id", "SCADA", "--quiet"});
  const std::optional<json> first = peers.app.message("/NBIRTH/primary");
  ASSERT_TRUE(first) << run.host.allOutput();
  EXPECT_EQ((*metricNamed(*first, "bdSeq"))["value"], 0);

  // Offline: the node publishes its NDEATH, reconnects (the next bdSeq) and waits.
  ASSERT_TRUE(peers.app.publishState("SCADA", false, 2000));
  const std::optional<json> death = peers.app.message("/NDEATH/primary");
  ASSERT_TRUE(death) << peers.app.allOutput();
  EXPECT_EQ((*metricNamed(*death, "bdSeq"))["value"], 0);
  ASSERT_TRUE(run.host.waitOut("sparkplug: connected to .*\\(bdSeq 1\\); waiting for the primary host SCADA$", 30s))
      << run.host.allOutput();
  // An online STATE older than the offline one changes nothing.
  const std::size_t before = peers.app.child().outLines().size();
  ASSERT_TRUE(peers.app.publishState("SCADA", true, 1500));
  ASSERT_TRUE(run.host.waitOut("ignored a STATE of SCADA older than the last one \\(1500 < 2000\\)$", 30s)) << run.host.allOutput();
  const std::vector<std::string> between(peers.app.child().outLines().begin() + static_cast<std::ptrdiff_t>(before),
                                         peers.app.child().outLines().end());
  for (const std::string& l : between) EXPECT_EQ(l.find("/NBIRTH/"), std::string::npos) << l;
  // A newer online: the births, with the new session's bdSeq.
  ASSERT_TRUE(peers.app.publishState("SCADA", true, 3000));
  const std::optional<json> second = peers.app.message("/NBIRTH/primary");
  ASSERT_TRUE(second) << run.host.allOutput() << peers.app.allOutput();
  EXPECT_EQ((*metricNamed(*second, "bdSeq"))["value"], 1);
  EXPECT_TRUE(peers.app.message("/DBIRTH/primary/ORVANTE"));
  run.host.signal(SIGTERM);
  EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
}

// What goes in front of a broker: TLS checked against a CA and a login. The broker takes the
// edge node only on its TLS listener with a user's password; the host application listens on
// the broker's plain loopback listener. A wrong password is refused, reported once, retried.
TEST(SparkplugEdgeNode, OverTlsWithALoginTheBirthsArriveAndAWrongPasswordIsRefused) {
  SKIP_WITHOUT_PEERS();
  const std::filesystem::path keys = freshDirectory("sparkplug-keys");
  std::filesystem::permissions(keys, std::filesystem::perms::all);  // read by the mosquitto user too
  const std::string k = keys.string();
  const std::string make =
      "cd " + k + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=ca "
      "&& openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost "
      "&& printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext "
      "&& openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 -extfile ext "
      "&& chmod 644 server.key && /usr/bin/mosquitto_passwd -b -c passwords station7 s3cret "
      "&& chmod 644 passwords && echo s3cret > good && echo wrong > bad) >/dev/null 2>&1";
  ASSERT_EQ(std::system(("(" + make).c_str()), 0) << make;
  const uint16_t tlsPort = freePort();
  const std::filesystem::path dir = freshDirectory("sparkplug-broker-tls");
  Broker broker(dir, freePort(),
                "listener " + std::to_string(tlsPort) + " 127.0.0.1\ncafile " + k + "/ca.pem\ncertfile " + k +
                    "/server.pem\nkeyfile " + k + "/server.key\nallow_anonymous false\npassword_file " + k + "/passwords\n",
                true);
  ASSERT_TRUE(broker.up()) << broker.log();
  HostApp app(broker.url());
  ASSERT_TRUE(app.waitSubscribed()) << app.allOutput();
  auto args = [&](const std::string& password) {
    return std::vector<std::string>{"--mqtt", "localhost:" + std::to_string(tlsPort), "--mqtt-tls-ca", k + "/ca.pem",
                                    "--mqtt-user", "station7", "--mqtt-password-file", k + "/" + password,
                                    "--start-time", "06:00:00", "--quiet"};
  };
  {
    EdgeHostRun run("tls", 0, args("good"));
    EXPECT_TRUE(app.message("/NBIRTH/tls")) << run.host.allOutput() << broker.log();
    EXPECT_TRUE(app.message("/DBIRTH/tls/ORVANTE")) << app.allOutput();
  }
  {
    EdgeHostRun run("tls", 0, args("bad"));
    EXPECT_TRUE(run.host.waitOut("refused the connection \\(Connection Refused: not authori[sz]ed\\.\\); retrying$", 30s))
        << run.host.allOutput();
    run.host.signal(SIGTERM);
    EXPECT_EQ(run.host.waitExit(30s), 0) << run.host.allOutput();
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(keys);
}

// A site's broker bridged to a central one: the host application on the central broker sees
// the births (waiting for its STATE, which reaches the site through the bridge), asks for a
// rebirth through the bridge, and sees the killed host's death.
TEST(SparkplugEdgeNode, ABridgeCarriesBirthsCommandsAndDeathsBetweenASiteAndTheCentre) {
  SKIP_WITHOUT_PEERS();
  BrokerAndApp central("central");
  ASSERT_TRUE(central.app.waitSubscribed()) << central.app.allOutput();
  ASSERT_TRUE(central.app.publishState("CENTRE", true, 1000));
  const std::filesystem::path siteDir = freshDirectory("sparkplug-site");
  Broker site(siteDir, freePort(),
              "connection central\naddress 127.0.0.1:" + std::to_string(central.broker.port()) +
                  "\ntopic spBv1.0/# both 1\ncleansession true\nrestart_timeout 1\n");
  ASSERT_TRUE(site.up());
  EdgeHostRun run("bridged", site.port(), {"--start-time", "06:00:00", "--sparkplug-host-id", "CENTRE", "--quiet"});
  ASSERT_TRUE(central.app.message("/NBIRTH/bridged")) << run.host.allOutput() << site.log();
  ASSERT_TRUE(central.app.message("/DBIRTH/bridged/ORVANTE"));
  ASSERT_TRUE(central.app.publish("spBv1.0/orvante/NCMD/bridged",
                                  {{"timestamp", 1}, {"metrics", {{{"name", "Node Control/Rebirth"}, {"type", "Boolean"}, {"value", true}}}}}));
  const std::optional<json> again = central.app.message("/NBIRTH/bridged");
  ASSERT_TRUE(again) << run.host.allOutput();
  EXPECT_EQ((*metricNamed(*again, "bdSeq"))["value"], 0);
  run.host.signal(SIGKILL);
  const std::optional<json> death = central.app.message("/NDEATH/bridged");
  ASSERT_TRUE(death) << central.app.allOutput();
  EXPECT_EQ((*metricNamed(*death, "bdSeq"))["value"], 0);
  site.stop();
  std::filesystem::remove_all(siteDir);
}

}  // namespace
}  // namespace orvante::test::sparkplug
