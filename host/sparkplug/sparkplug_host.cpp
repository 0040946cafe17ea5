// The Sparkplug options and the start and stop of the edge node (see sparkplug_host.h).
#include "host/sparkplug/sparkplug_host.h"

#include <unistd.h>

#include <charconv>
#include <fstream>

#include <mosquitto.h>

#include "application/orvante_plant.h"

namespace host::sparkplug {
namespace {

// Sparkplug's group, node and host ids are topic levels: no separator, no wildcard.
bool validId(const std::string& id) { return !id.empty() && id.find_first_of("/+#") == std::string::npos; }

std::string machineName() {
  char name[256] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so the name is
  // terminated even if it was cut short. A failure or an empty name falls back to a fixed id.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "orvante";
  std::string n(name);
  for (char& c : n) {
    // Replaces the characters validId() rejects, so the default node id passes the check in
    // prepare(): "a/b" becomes "a_b".
    if (c == '/' || c == '+' || c == '#') c = '_';
  }
  return n;
}

}  // namespace

// Only stores the texts. Their checks and how they depend on each other are left to prepare().
void addSparkplugOptions(CLI::App& app, SparkplugOptions& o) {
  app.add_option("--mqtt", o.mqtt, "be a Sparkplug B edge node on the MQTT broker at HOST:PORT (localhost, 192.0.2.1:1883, [::1]:1883)");
  app.add_option("--sparkplug-group", o.group, "the Sparkplug group id")->capture_default_str();
  app.add_option("--sparkplug-node", o.node, "the Sparkplug edge node id (default: the machine's host name)");
  app.add_option("--sparkplug-host-id", o.primaryHost, "publish births only while this primary host application says online (spBv1.0/STATE/ID)");
  app.add_option("--mqtt-user", o.user, "log in to the broker as this user");
  app.add_option("--mqtt-password-file", o.passwordFile, "the broker password: the first line of this file");
  app.add_option("--mqtt-tls-ca", o.tlsCa, "TLS to the broker, checked against the CA certificates in FILE (PEM)");
  app.add_option("--mqtt-map", o.mapFile, "the metrics: CSV lines variable,access (ro or rw); default: outputs, modes, counters, " +
                     std::string(orvante::plant::kManualRequest) + " rw");
}

std::optional<BrokerAddress> parseBrokerAddress(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // The bracket must be followed by a colon. In "[::1]:1883" it closes at index 4, which leaves
    // "::1" as host and "1883" as port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    // Brackets are for IPv6 only, so "[localhost]:1883" is refused.
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else {
    // Splits at the last colon. "::1:1883" would leave the host "::1", whose own colons get it
    // refused below.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The number must use up the whole port text, so "1883x" fails, as do 0, 65536 and a number too
  // large for unsigned.
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535)
    return std::nullopt;
  return BrokerAddress{std::string(host), static_cast<uint16_t>(number)};
}

// A null result has two meanings: with *error empty no broker was asked for, and with a text in it
// the options were refused. The caller must look at both.
std::unique_ptr<SparkplugHost> SparkplugHost::prepare(const SparkplugOptions& o, const VariableCatalog& catalog,
                                                      bool simulating, std::string* error) {
  error->clear();
  auto refuse = [&](const std::string& why) -> std::unique_ptr<SparkplugHost> {
    *error = why;
    return nullptr;
  };
  if (o.mqtt.empty()) {
    if (!o.primaryHost.empty() || !o.user.empty() || !o.passwordFile.empty() || !o.tlsCa.empty() || !o.mapFile.empty() ||
        !o.node.empty())
      return refuse("--sparkplug-* and --mqtt-* options need --mqtt HOST:PORT");
    return nullptr;
  }
  const std::optional<BrokerAddress> address = parseBrokerAddress(o.mqtt);
  if (!address) return refuse("--mqtt: expected HOST:PORT (IPv6 as [ADDR]:PORT), got '" + o.mqtt + "'");
  if (simulating) return refuse("--mqtt serves a real-time run, not --simulate");
  if (!validId(o.group)) return refuse("--sparkplug-group: '" + o.group + "' must be non-empty, without '/', '+' or '#'");
  const std::string node = o.node.empty() ? machineName() : o.node;
  if (!validId(node)) return refuse("--sparkplug-node: '" + node + "' must be non-empty, without '/', '+' or '#'");
  // An empty id is allowed and means that no primary host was named, so only a given one is
  // checked.
  if (!o.primaryHost.empty() && !validId(o.primaryHost))
    return refuse("--sparkplug-host-id: '" + o.primaryHost + "' must not contain '/', '+' or '#'");
  EdgeNode::Settings settings;
  settings.host = address->host;
  settings.port = address->port;
  settings.group = o.group;
  settings.node = node;
  settings.primaryHost = o.primaryHost;
  if (!o.passwordFile.empty() && o.user.empty()) return refuse("--mqtt-password-file needs --mqtt-user");
  settings.user = o.user;
  if (!o.passwordFile.empty()) {
    std::ifstream in(o.passwordFile);
    // Only the first line counts, without its newline. An empty first line is refused rather than
    // used as an empty password.
    if (!in || !std::getline(in, settings.password) || settings.password.empty())
      return refuse("--mqtt-password-file: cannot read a password from the first line of " + o.passwordFile);
  }
  if (!o.tlsCa.empty()) {
    // Opened only to report an unreadable file at start-up. The settings carry the path, not the
    // contents.
    std::ifstream in(o.tlsCa);
    if (!in) return refuse("--mqtt-tls-ca: cannot read " + o.tlsCa);
    settings.tlsCa = o.tlsCa;
  }
  // The built-in map cannot fail here, so a missing map comes from load(), which has already put
  // the path and the reason in *error.
  std::optional<MetricMap> map = o.mapFile.empty() ? MetricMap::defaultMap(catalog) : MetricMap::load(o.mapFile, catalog, error);
  if (!map) return refuse("--mqtt-map " + *error);
  // Placed after the last check, so refused options leave the library untouched.
  mosquitto_lib_init();  // once per process, before any thread uses the library
  return std::unique_ptr<SparkplugHost>(new SparkplugHost(std::move(*map), std::move(settings)));
}

// Traces just the mapped variables. Changes of others may still reach the sink, which drops them
// by its lookup in the map.
void SparkplugHost::attach(TraceWatcher& watcher) {
  watcher.addSink(&changes_);
  for (const Metric& m : map_.metrics()) watcher.trace(m.variable->index);
}

void SparkplugHost::start(TraceWatcher& watcher, std::function<void(const std::string&)> log) {
  // Both callbacks hold the watcher by reference, so it must outlive the node. They pass the
  // variable's index on, and a release goes as a list of one.
  auto force = [&watcher](const Variable& v, const Value& value) { watcher.force(v.index, value); };
  auto release = [&watcher](const Variable& v) { watcher.release(std::vector<uint32_t>{v.index}); };
  // Guards node_ against a status() call from another thread while it is being set.
  std::lock_guard lock(mutex_);
  node_ = std::make_unique<EdgeNode>(map_, changes_, force, release, std::move(log), settings_);
  node_->start();
}

void SparkplugHost::stop() {
  // Does nothing before start(). The node is kept after it stops, so status() can still ask it.
  if (node_) node_->stop();
}

std::string SparkplugHost::status() const {
  std::lock_guard lock(mutex_);
  return node_ ? node_->status() : "sparkplug: not started";
}

}  // namespace host::sparkplug
