// The Modbus tests' peers and helpers: a child process (the pymodbus client or device, run by
// Debian's /usr/bin/python3, which has pymodbus) with its output read line by line under time
// limits, a free loopback port, raw loopback sockets for frames pymodbus will not send, and
// orvante-host started with a Modbus server. One test thread owns each object.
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
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/host_process.h"

namespace orvante::test::modbus {

using namespace std::chrono_literals;

inline const char* kPython = "/usr/bin/python3";
inline std::string script(const std::string& name) { return std::string(ORVANTE_SOURCE_DIR) + "/tests/modbus/" + name; }

// A peer program as a child process (args[0] is its path), its standard input at its end at
// once, its standard output read line by line: the shared runner of tests/support.
class Peer : public ChildProcess {
 public:
  explicit Peer(std::vector<std::string> args) : ChildProcess(launchOf(std::move(args))) { closeInput(); }
  // The next line of standard output that matches `pattern`, within `limit`.
  std::optional<std::string> waitLine(const std::string& pattern, std::chrono::milliseconds limit) {
    return waitOut(pattern, limit);
  }
  const std::vector<std::string>& lines() { return outLines(); }

 private:
  static Launch launchOf(std::vector<std::string> args) {
    Launch l(std::vector<std::string>(args.begin() + 1, args.end()));
    l.program = args.front();
    return l;
  }
};

// Runs the pymodbus client script against 127.0.0.1:port with these commands and returns its
// lines (one per command); an empty list and `failure` when it did not finish in time.
inline std::vector<std::string> scada(uint16_t port, const std::vector<std::string>& commands,
                                      std::string* failure = nullptr, std::chrono::milliseconds limit = 120s) {
  std::vector<std::string> args = {kPython, script("scada_client.py"), std::to_string(port)};
  args.insert(args.end(), commands.begin(), commands.end());
  Peer peer(args);
  const std::optional<int> status = peer.waitExit(limit);
  if (status != 0) {
    if (failure) *failure = "scada_client.py exit " + (status ? std::to_string(*status) : "none") + "\n" + peer.allOutput();
    return {};
  }
  return peer.lines();
}

// A loopback port that was free a moment ago.
inline uint16_t freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t size = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// A raw TCP connection to host:port (a numeric loopback address), from the address `from`
// when given (another loopback address: 127.0.0.2 is a peer of its own); `receiveBuffer` bytes
// of receive buffer when not 0 (set before the connection, so the window the server sees is bounded).
class RawClient {
 public:
  explicit RawClient(uint16_t port, const char* host = "127.0.0.1", const char* from = nullptr,
                     int receiveBuffer = 0) {
    sockaddr_storage a{};
    socklen_t size = 0;
    if (inet_pton(AF_INET6, host, &reinterpret_cast<sockaddr_in6&>(a).sin6_addr) == 1) {
      reinterpret_cast<sockaddr_in6&>(a).sin6_family = AF_INET6;
      reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(port);
      size = sizeof(sockaddr_in6);
    } else {
      inet_pton(AF_INET, host, &reinterpret_cast<sockaddr_in&>(a).sin_addr);
      reinterpret_cast<sockaddr_in&>(a).sin_family = AF_INET;
      reinterpret_cast<sockaddr_in&>(a).sin_port = htons(port);
      size = sizeof(sockaddr_in);
    }
    fd_ = socket(a.ss_family, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), size) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }
  bool send(const std::vector<uint8_t>& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Sends without waiting until the socket's buffer is full; the bytes that went.
  std::size_t flood(const std::vector<uint8_t>& frame, std::size_t times) {
    std::size_t sent = 0;
    for (std::size_t i = 0; i < times; ++i) {
      const ssize_t n = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }
  // Sends `times` copies of `frame`, waiting for room in the socket, until all went, the
  // connection failed (the server reset it) or `limit` passed; the whole frames that went.
  std::size_t sendAll(const std::vector<uint8_t>& frame, std::size_t times, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::size_t sent = 0;  // bytes
    const std::size_t total = frame.size() * times;
    while (sent < total && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const std::size_t at = sent % frame.size();
      const ssize_t n = ::send(fd_, frame.data() + at, frame.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent / frame.size();
  }
  // Bytes received within `limit` until `count` came or the peer closed.
  std::vector<uint8_t> receive(std::size_t count, std::chrono::milliseconds limit) {
    std::vector<uint8_t> got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[512];
      const ssize_t n = recv(fd_, buf, std::min(sizeof buf, count - got.size()), 0);
      if (n <= 0) {
        closedByPeer_ = true;
        break;
      }
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }
  // True when the server reset the connection within `limit`, seen without reading a byte
  // (the answers that wait unread stay unread).
  bool resetWithin(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, 0, 0};
      if (poll(&p, 1, 50) > 0 && (p.revents & (POLLERR | POLLHUP))) return true;
    }
    return false;
  }
  // True when the server closed the connection within `limit`.
  bool closedWithin(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!closedByPeer_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[512];
      const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) closedByPeer_ = true;
    }
    return closedByPeer_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closedByPeer_ = false;
};

// orvante-host with a fresh state directory and these arguments; port() is the Modbus server's
// port once it listens (0 when it did not within the limit).
struct ModbusHostRun {
  explicit ModbusHostRun(const std::string& name, std::vector<std::string> args)
      : dir(freshDirectory("modbus-" + name)), host(withState(dir, std::move(args))) {}
  ~ModbusHostRun() { std::filesystem::remove_all(dir); }
  uint16_t waitServer(const std::string& address = "127\\.0\\.0\\.1") {
    const std::optional<std::string> line = host.waitOut("modbus server listening on " + address + ":[0-9]+$", 30s);
    if (!line) return 0;
    return static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  }
  static std::vector<std::string> withState(const std::filesystem::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"--state-dir", (dir / "state").string()});
    return args;
  }
  std::filesystem::path dir;
  HostProcess host;
};

}  // namespace orvante::test::modbus
