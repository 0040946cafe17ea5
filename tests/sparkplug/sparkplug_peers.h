// The Sparkplug tests' peers: a mosquitto broker started by the test on a free loopback port
// (a child process with a configuration of the test's own), the host application played by
// Node.js (peer/host_app.cjs: npm's mqtt and sparkplug-payload) whose JSON lines are read with
// time limits and which publishes what the test writes to it, and orvante-host as an edge
// node; each is a child process of the shared runner (tests/support/child_process.h). One test
// thread owns each object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/integration/host_process.h"
#include "tests/support/child_process.h"

namespace orvante::test::sparkplug {

using namespace std::chrono_literals;
using nlohmann::json;

inline const char* kMosquitto = "/usr/sbin/mosquitto";
inline std::filesystem::path peerDir() { return std::filesystem::path(ORVANTE_SOURCE_DIR) / "tests/sparkplug/peer"; }
// Why the peers cannot run here, or empty when they can.
inline std::string peersMissing() {
  if (access(kMosquitto, X_OK) != 0) return "Debian's mosquitto is not installed (scripts/install-deps)";
  if (!std::filesystem::exists(peerDir() / "node_modules/sparkplug-payload") ||
      !std::filesystem::exists(peerDir() / "node_modules/mqtt"))
    return "npm's mqtt and sparkplug-payload are absent: scripts/mqtt-test installs them and runs these tests";
  return {};
}

// A loopback port that was free a moment ago.
inline uint16_t freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

inline bool acceptsConnections(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// mosquitto on 127.0.0.1:port with a configuration of the test's own (`extra` lines appended;
// with `perListener`, each listener has its own login settings), in `dir`. Started again on the
// same port and configuration with restart(). Anonymous clients may use `port`.
class Broker {
 public:
  Broker(std::filesystem::path dir, uint16_t port, std::string extra = {}, bool perListener = false)
      : dir_(std::move(dir)), port_(port) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "mosquitto.conf") << (perListener ? "per_listener_settings true\n" : "") << "listener " << port_
                                           << " 127.0.0.1\nallow_anonymous true\n" << extra;
    start();
  }
  uint16_t port() const { return port_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  bool up() const { return up_; }
  // SIGTERM, and the wait for its exit (a broker with persistence writes its database then).
  bool stop() {
    if (!child_) return true;
    child_->signal(SIGTERM);
    const bool ended = child_->waitExit(10s).has_value();
    child_.reset();
    up_ = false;
    return ended;
  }
  bool restart() {
    stop();
    start();
    return up_;
  }
  std::string log() { return child_ ? child_->allOutput() : std::string(); }

 private:
  void start() {
    Launch launch({"-c", (dir_ / "mosquitto.conf").string()});
    launch.program = kMosquitto;
    child_ = std::make_unique<ChildProcess>(launch);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!(up_ = acceptsConnections(port_)) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
  }
  std::filesystem::path dir_;
  uint16_t port_;
  std::unique_ptr<ChildProcess> child_;
  bool up_ = false;
};

// The Sparkplug host application on a broker; a persistent session with a client id.
class HostApp {
 public:
  explicit HostApp(const std::string& url, const std::string& clientId = {})
      : child_([&] {
          Launch launch({(peerDir() / "host_app.cjs").string(), url});
          if (!clientId.empty()) launch.args.push_back(clientId);
          launch.program = "node";
          return launch;
        }()) {}
  bool waitSubscribed() { return child_.waitOut([](const std::string& l) { return l == R"({"event":"subscribed"})"; }, 30s).has_value(); }
  // The next message on a topic that ends with `suffix` (e.g. "/NBIRTH/node1"), decoded.
  std::optional<json> message(const std::string& suffix, std::chrono::milliseconds limit = 30s) {
    const std::optional<std::string> line = child_.waitOut(
        [&](const std::string& l) {
          const json j = json::parse(l, nullptr, false);
          if (!j.is_object() || !j.contains("topic")) return false;
          const std::string t = j["topic"];
          return t.size() >= suffix.size() && t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0;
        },
        limit);
    if (!line) return std::nullopt;
    return json::parse(*line)["payload"];
  }
  // Publishes a Sparkplug payload (encoded by sparkplug-payload) and waits until it went.
  bool publish(const std::string& topic, const json& payload) {
    child_.send(json{{"topic", topic}, {"sparkplug", payload}}.dump());
    return waitPublished(topic);
  }
  // A primary host's STATE, retained.
  bool publishState(const std::string& hostId, bool online, int64_t timestamp) {
    const std::string topic = "spBv1.0/STATE/" + hostId;
    child_.send(json{{"topic", topic}, {"json", {{"online", online}, {"timestamp", timestamp}}}, {"retain", true}, {"qos", 1}}.dump());
    return waitPublished(topic);
  }
  ChildProcess& child() { return child_; }
  std::string allOutput() { return child_.allOutput(); }

 private:
  bool waitPublished(const std::string& topic) {
    const std::string expected = json{{"event", "published"}, {"topic", topic}}.dump();
    return child_.waitOut([&](const std::string& l) { return l == expected; }, 30s).has_value();
  }
  ChildProcess child_;
};

// A metric of a payload by name, or null.
inline const json* metricNamed(const json& payload, const std::string& name) {
  for (const json& m : payload["metrics"]) {
    if (m.contains("name") && m["name"] == name) return &m;
  }
  return nullptr;
}

// orvante-host with a fresh state directory, as the edge node `node` on the broker at
// 127.0.0.1:brokerPort (0: the arguments give --mqtt).
struct EdgeHostRun {
  EdgeHostRun(const std::string& name, uint16_t brokerPort, std::vector<std::string> args)
      : dir(freshDirectory("sparkplug-" + name)), host(withState(dir, brokerPort, name, std::move(args))) {}
  ~EdgeHostRun() { std::filesystem::remove_all(dir); }
  static std::vector<std::string> withState(const std::filesystem::path& dir, uint16_t port, const std::string& node,
                                            std::vector<std::string> args) {
    args.insert(args.begin(), {"--state-dir", (dir / "state").string(), "--sparkplug-node", node});
    if (port != 0) args.insert(args.begin(), {"--mqtt", "127.0.0.1:" + std::to_string(port)});
    return args;
  }
  std::filesystem::path dir;
  HostProcess host;
};

}  // namespace orvante::test::sparkplug
