// The Sparkplug room's units without a broker: the metric map's checks, the broker address
// forms, the checks a DCMD's writes pass (encoded here with the generated protobuf code), the
// store's bound (oldest first, counted), and orvante-host refusing bad Sparkplug options before
// it runs. Threads: the test thread only (it plays the collecting thread for the store).
#include <gtest/gtest.h>

#include "host/sparkplug/metric_changes.h"
#include "host/sparkplug/metric_map.h"
#include "host/sparkplug/payload.h"
#include "host/sparkplug/sparkplug_b.pb.h"
#include "host/sparkplug/sparkplug_host.h"
#include "tests/integration/host_process.h"

namespace orvante::test::sparkplug {
namespace {

using namespace std::chrono_literals;
namespace sp = host::sparkplug;
using host::IecType;
using host::Value;

// Loads the host's variable table once per process and hands every test the same object. Maps
// built from it and Variable pointers found in it therefore stay usable for the whole run.
const host::VariableCatalog& catalog() {
  static const host::VariableCatalog c = [] {
    std::string error;
    std::optional<host::VariableCatalog> loaded = host::VariableCatalog::load(ORVANTE_BINARY_DIR "/orvante-variables.csv", &error);
    // A throw here leaves the static uninitialised, so the calling test fails with the load error
    // and the next call tries the load again.
    if (!loaded) throw std::runtime_error(error);
    return std::move(*loaded);
  }();
  return c;
}

TEST(SparkplugMetricMap, RefusesWhatCannotBeAMetric) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // The second entry is accepted without a header line, past a comment and a blank line, with a
  // lower-case name, upper-case access and spaces around the comma. Line numbers in the errors
  // count from 1, and a repeated variable is refused at its second line even when the access
  // differs.
  const Case cases[] = {
      {"variable,access\nSUPPLY_OUT_1,ro\nMANUAL_REQUEST,rw\n", nullptr},
      {"# comment\n\nsupply_out_1 , RO\n", nullptr},
      {"NO_SUCH,ro\n", "line 1: unknown variable 'NO_SUCH'"},
      {"SUPPLY_OUT_1,rx\n", "line 1: unknown access 'rx' (ro or rw)"},
      {"SUPPLY_OUT_1\n", "line 1: expected variable,access"},
      {"SUPPLY_OUT_1,ro\nSUPPLY_OUT_1,rw\n", "line 2: SUPPLY_OUT_1 is a metric already"},
      {"CLOCK_SECONDS,rw\n", "line 1: CLOCK_SECONDS is fed by the host's clock; map it ro"},
      {"# nothing\n", "no metric: expected lines variable,access"},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::optional<sp::MetricMap> map = sp::MetricMap::parse(c.text, catalog(), &error);
    if (!c.error) {
      EXPECT_TRUE(map) << c.text << ": " << error;
    } else {
      EXPECT_FALSE(map) << c.text;
      // The whole text is compared, so rewording a parser message means changing the table too.
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
}

TEST(SparkplugMetricMap, TheBuiltInMapHasTheRequestWritableAndNoBlinkingLamp) {
  const sp::MetricMap map = sp::MetricMap::defaultMap(catalog());
  // An ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(map.byName("MANUAL_REQUEST"));
  EXPECT_EQ(map.byName("MANUAL_REQUEST")->access, sp::MetricAccess::Writable);
  for (const sp::Metric& m : map.metrics()) {
    if (m.variable->name != "MANUAL_REQUEST") {
      EXPECT_EQ(m.access, sp::MetricAccess::ReadOnly) << m.variable->name;
    }
  }
  EXPECT_FALSE(map.byName("STATUS_LAMP"));
  EXPECT_FALSE(map.byName("SUPPLY_LAMP"));
  // Read back from its own text, alias for alias.
  std::string error;
  // format() must write the metrics in an order from which parse() hands out the same aliases; the
  // loop below compares them index by index.
  const std::optional<sp::MetricMap> again = sp::MetricMap::parse(map.format(), catalog(), &error);
  ASSERT_TRUE(again) << error;
  // The sizes must agree before the loop uses one index for both lists.
  ASSERT_EQ(again->metrics().size(), map.metrics().size());
  for (std::size_t i = 0; i < map.metrics().size(); ++i) {
    EXPECT_EQ(again->metrics()[i].alias, map.metrics()[i].alias);
    EXPECT_EQ(again->metrics()[i].access, map.metrics()[i].access);
  }
}

TEST(SparkplugOptions, BrokerAddressForms) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    uint16_t port;
  };
  // An IPv6 address needs its brackets, which are stripped from the host; without them "::1:1883"
  // is refused rather than split at its last colon. Ports run from 1 to 65535, so 0 and 65536 are
  // the refused neighbours of that range.
  const Case cases[] = {
      {"localhost:1883", "localhost", 1883}, {"127.0.0.1:8883", "127.0.0.1", 8883}, {"[::1]:1883", "::1", 1883},
      {"broker.example:1", "broker.example", 1}, {"::1:1883", nullptr, 0},        {"[::1]1883", nullptr, 0},
      {"localhost", nullptr, 0},             {"localhost:0", nullptr, 0},         {"localhost:65536", nullptr, 0},
      {":1883", nullptr, 0},                 {"[]:1883", nullptr, 0},             {"host:18x3", nullptr, 0},
  };
  for (const Case& c : cases) {
    const std::optional<sp::BrokerAddress> a = sp::parseBrokerAddress(c.text);
    if (!c.host) {
      EXPECT_FALSE(a) << c.text;
      // A refused form has no host or port to compare.
      continue;
    }
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
}

TEST(SparkplugPayload, DeviceWritesAreCheckedAgainstTheMapAndTheVariablesRange) {
  std::string error;
  const std::optional<sp::MetricMap> map =
      sp::MetricMap::parse("MANUAL_REQUEST,rw\nRUNS_LEFT,rw\nSPARE_WORD,rw\nSUPPLY_OUT_1,ro\n", catalog(), &error);
  ASSERT_TRUE(map) << error;
  // The alias is read from the map, so the test does not depend on how aliases are numbered.
  const uint64_t spareAlias = map->byName("SPARE_WORD")->alias;
  orvante::sparkplug::wire::Payload p;
  // Appends a metric to the payload, which keeps ownership of it. With a null name the name field
  // stays unset, so the metric can be recognised by its alias only.
  auto add = [&](const char* name) {
    auto* m = p.add_metrics();
    if (name) m->set_name(name);
    return m;
  };
  add("MANUAL_REQUEST")->set_boolean_value(true);
  // The cast gives 4294967293 in the unsigned 32-bit field, which must come back as -3.
  add("RUNS_LEFT")->set_int_value(static_cast<uint32_t>(-3));  // an Int16 as two's complement
  // An INT ends at 32767. The value must be refused, not cut to 16 bits, where 40000 would turn
  // into -25536.
  add("RUNS_LEFT")->set_int_value(40000);                       // past an INT's range
  add(nullptr)->set_alias(spareAlias);                          // by alias, without a value
  add(nullptr)->set_alias(999);
  add("SUPPLY_OUT_1")->set_boolean_value(true);
  // The largest WORD, carried in the 64-bit field: the value's range decides, not the width of the
  // field it came in.
  add("SPARE_WORD")->set_long_value(65535);
  const std::optional<std::vector<sp::MetricWrite>> writes = sp::deviceWrites(p.SerializeAsString(), *map);
  ASSERT_TRUE(writes);
  // Refused writes keep their place in the list, one entry per metric in payload order, so the
  // indexes below match the add() calls above.
  ASSERT_EQ(writes->size(), 7u);
  EXPECT_EQ((*writes)[0].refusal, "");
  EXPECT_EQ((*writes)[0].value->bytes[0], 1);
  EXPECT_EQ((*writes)[1].refusal, "");
  EXPECT_EQ(host::integerOf(IecType::INT, *(*writes)[1].value), -3);
  EXPECT_NE((*writes)[2].refusal.find("bad value"), std::string::npos);
  // The write came by alias alone, yet its label is the name from the map; an alias that the map
  // lacks is labelled by its number, as in entry 4.
  EXPECT_EQ((*writes)[3].label, "SPARE_WORD");
  EXPECT_EQ((*writes)[3].refusal, "bad value: an integer value expected");
  EXPECT_EQ((*writes)[4].label, "alias 999");
  EXPECT_EQ((*writes)[4].refusal, "no such metric");
  EXPECT_EQ((*writes)[5].refusal, "the metric is read-only");
  EXPECT_EQ((*writes)[6].refusal, "");
  EXPECT_EQ(host::integerOf(IecType::WORD, *(*writes)[6].value), 65535);
  // Bytes that are no payload give no list at all, whereas a single bad metric only gets a refusal
  // of its own.
  EXPECT_FALSE(sp::deviceWrites("\xff\xff\xff", *map));
}

TEST(SparkplugStore, PastTheBoundTheOldestChangesGoFirstAndAreCounted) {
  std::string error;
  const std::optional<sp::MetricMap> map = sp::MetricMap::parse("SPARE_WORD,ro\n", catalog(), &error);
  ASSERT_TRUE(map) << error;
  // Room for three changes.
  sp::MetricChanges changes(*map, 3);
  const host::Variable* spare = catalog().find("SPARE_WORD");
  // Plays one cycle: the change first, then the end of the cycle, both with the same tick and the
  // time stamp 1000 + tick.
  auto cycle = [&](uint32_t tick, int64_t word) {
    changes.onChange(host::Change{spare, tick, 1000 + tick, 0, host::valueOfInteger(IecType::WORD, word), false});
    changes.onCycle(tick, 1000 + tick, 0);
  };
  cycle(1, 0);  // the start: the births carry it, it is no change
  EXPECT_TRUE(changes.complete());
  EXPECT_TRUE(changes.take().samples.empty());
  // Ticks 2 to 6 carry the words 1 to 5. With room for three, words 1 and 2 are dropped and 3, 4
  // and 5 stay, stamped 1004, 1005 and 1006.
  for (uint32_t k = 1; k <= 5; ++k) cycle(1 + k, k);
  std::vector<std::optional<sp::MetricSample>> latest;
  const sp::MetricChanges::Taken taken = changes.takeWithLatest(&latest);
  EXPECT_EQ(taken.dropped, 2u);
  ASSERT_EQ(taken.samples.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(host::integerOf(IecType::WORD, taken.samples[i].value), 3 + i);
    EXPECT_EQ(taken.samples[i].utcMs, 1000 + 4 + i);  // the cycle's time stamp
  }
  // Index 0 is the map's only metric; its latest value is that of the last cycle, 5.
  ASSERT_TRUE(latest[0]);
  EXPECT_EQ(host::integerOf(IecType::WORD, latest[0]->value), 5);
  // Taking the changes also resets the count, so each loss is reported once.
  EXPECT_EQ(changes.take().dropped, 0u);
}

TEST(SparkplugOptions, TheHostRefusesBadSparkplugOptionsBeforeItRuns) {
  const std::filesystem::path dir = freshDirectory("sparkplug-options");
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // host reads it.
  std::ofstream(dir / "bad.csv") << "SUPPLY_OUT_9,ro\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--mqtt", "[::1]1883"}, "--mqtt: expected HOST:PORT"},
      {{"--mqtt-map", (dir / "bad.csv").string()}, "--sparkplug-* and --mqtt-* options need --mqtt HOST:PORT"},
      {{"--mqtt", "localhost:1883", "--mqtt-map", (dir / "bad.csv").string()}, "line 1: unknown variable 'SUPPLY_OUT_9'"},
      {{"--mqtt", "localhost:1883", "--sparkplug-node", "a/b"}, "--sparkplug-node: 'a/b' must be non-empty"},
      {{"--mqtt", "localhost:1883", "--mqtt-password-file", (dir / "none").string()}, "--mqtt-password-file needs --mqtt-user"},
      {{"--mqtt", "localhost:1883", "--simulate", "1h"}, "--mqtt serves a real-time run, not --simulate"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--state-dir", (dir / "state").string()});
    HostProcess host(args);
    // A host that is still running after 30 s yields nullopt, which differs from 2 and fails the
    // check as well.
    EXPECT_EQ(host.waitExit(30s), 2) << host.allOutput();
    // waitErr takes a regular expression, so the message's special characters get a backslash
    // first: "--mqtt-*" becomes "--mqtt-\*", since a bare star would repeat the hyphen instead of
    // matching a star. A new message with other special characters, such as ? or |, needs them
    // added to the set.
    EXPECT_TRUE(host.waitErr(std::regex_replace(c.message, std::regex(R"([\[\]\*\+\(\)\.])"), R"(\$&)"), 1s))
        << c.message << "\n" << host.allOutput();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvante::test::sparkplug
