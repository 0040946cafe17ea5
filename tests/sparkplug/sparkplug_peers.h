// The Sparkplug tests' peers: a mosquitto broker started by the test on a free loopback port
// (a child process with a configuration of the test's own), the host application played by
// Node.js (peer/host_app.cjs: npm's mqtt and sparkplug-payload) whose JSON lines are read with
// time limits and which publishes what the test writes to it, and orvante-host as an edge
// node. One test thread owns each object.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/integration/host_process.h"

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

// A child process: arguments, a pipe to its standard input, its standard output read line by
// line (standard error kept apart).
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    ::signal(SIGPIPE, SIG_IGN);
  }
  ~Child() {
    kill(SIGKILL);
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) close(fd);
    }
  }
  void kill(int signal) {
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
    if (signal == SIGKILL) waitExit(10s);
  }
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_ && pid_ > 0) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) break;
      pump(20);
    }
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = write(in_, text.data(), text.size());
  }
  // The next unseen line for which `match` holds, within `limit`.
  std::optional<std::string> next(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; seen_ < lines_.size(); ++seen_) {
        if (match(lines_[seen_])) return lines_[seen_++];
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      pump(50);
    }
  }
  std::size_t seen() const { return seen_; }
  const std::vector<std::string>& lines() {
    while (pump(0)) {
    }
    return lines_;
  }
  std::string allOutput() {
    std::string s;
    for (const std::string& l : lines()) s += l.substr(0, 400) + "\n";
    return s + (errText_.empty() ? "" : "stderr: " + errText_);
  }

 private:
  bool pump(int ms) {
    if (out_ < 0) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, ms) <= 0) return false;
    bool any = false;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) continue;
      any = true;
      if (i == 1) {
        errText_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos; buffer_.erase(0, nl + 1))
        lines_.push_back(buffer_.substr(0, nl));
    }
    return any;
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buffer_, errText_;
  std::vector<std::string> lines_;
  std::size_t seen_ = 0;
  std::optional<int> status_;
};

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
    child_->kill(SIGTERM);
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
    child_ = std::make_unique<Child>(std::vector<std::string>{kMosquitto, "-c", (dir_ / "mosquitto.conf").string()});
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!(up_ = acceptsConnections(port_)) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
  }
  std::filesystem::path dir_;
  uint16_t port_;
  std::unique_ptr<Child> child_;
  bool up_ = false;
};

// The Sparkplug host application on a broker; a persistent session with a client id.
class HostApp {
 public:
  explicit HostApp(const std::string& url, const std::string& clientId = {})
      : child_([&] {
          std::vector<std::string> args = {"node", (peerDir() / "host_app.cjs").string(), url};
          if (!clientId.empty()) args.push_back(clientId);
          return args;
        }()) {}
  bool waitSubscribed() { return child_.next([](const std::string& l) { return l == R"({"event":"subscribed"})"; }, 30s).has_value(); }
  // The next message on a topic that ends with `suffix` (e.g. "/NBIRTH/node1"), decoded.
  std::optional<json> message(const std::string& suffix, std::chrono::milliseconds limit = 30s) {
    const std::optional<std::string> line = child_.next(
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
  Child& child() { return child_; }
  std::string allOutput() { return child_.allOutput(); }

 private:
  bool waitPublished(const std::string& topic) {
    const std::string expected = json{{"event", "published"}, {"topic", topic}}.dump();
    return child_.next([&](const std::string& l) { return l == expected; }, 30s).has_value();
  }
  Child child_;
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
