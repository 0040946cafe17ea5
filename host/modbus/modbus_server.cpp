// The Modbus TCP server's sockets and threads (see modbus_server.h): the listening socket and
// one thread per connection, which splits its stream into requests by their MBAP headers;
// libmodbus frames each answer.
#include "host/modbus/modbus_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <modbus/modbus.h>

#include "host/modbus/mbap_frame.h"
#include "host/modbus/request_handler.h"
#include "host/service/worker_thread.h"
#include "host/net/listen_address.h"

namespace host::modbus {

// One client. Its thread owns the libmodbus context; the fd is closed by that thread only,
// under `mutex`, so that stop() never shuts down a descriptor number already reused.
struct ModbusServer::Connection {
  std::mutex mutex;
  int fd = -1;
  IpAddress address;
  std::string peer;  // ADDR:PORT
  std::thread thread;
  std::atomic<bool> finished{false};
};

ModbusServer::ModbusServer(const ModbusMap& map, const LiveValues& values, Force force, Log log)
    : map_(map), values_(values), force_(std::move(force)), log_(std::move(log)) {}

ModbusServer::~ModbusServer() { stop(); }

namespace {

constexpr int kOn = 1;

// The socket address of a numeric IPv4 or IPv6 address and a port.
bool socketAddress(const std::string& host, uint16_t port, sockaddr_storage* out, socklen_t* size) {
  *out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *size = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *size = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

uint16_t portOf(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                       : reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

std::string seconds(std::chrono::milliseconds d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

bool ModbusServer::listen(Settings settings, std::string* error) {
  settings_ = std::move(settings);
  sockaddr_storage address;
  socklen_t size = 0;
  if (!socketAddress(settings_.address, settings_.port, &address, &size)) {
    *error = "'" + settings_.address + "' is not a numeric IPv4 or IPv6 address";
    return false;
  }
  const std::string where = formatEndpoint(settings_.address, settings_.port);
  listenFd_ = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &kOn, sizeof kOn) != 0 ||
      bind(listenFd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listenFd_, 64) != 0) {
    *error = "cannot listen on " + where + ": " + std::strerror(errno);
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  sockaddr_storage bound{};
  socklen_t boundSize = sizeof bound;
  if (getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &boundSize) == 0) port_ = portOf(bound);
  if (pipe2(wakeFd_, O_CLOEXEC) != 0) {
    *error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return false;
  }
  return true;
}

std::string ModbusServer::endpoint() const { return formatEndpoint(settings_.address, port_); }

void ModbusServer::start() {
  if (listenFd_ < 0 || acceptThread_.joinable()) return;
  acceptThread_ = startWorker([this] { acceptLoop(); });
}

void ModbusServer::logOncePerPeer(char kind, const IpAddress& peer, const std::string& line) {
  // Once per peer address: a client that keeps trying does not flood the console.
  if (reportedPeers_.size() < 1024 && reportedPeers_.insert({kind, peer}).second) log_(line);
}

void ModbusServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;  // stop()
    reapFinished();
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::optional<IpAddress> address = IpAddress::of(peer);
    if (!address) {
      close(fd);
      continue;
    }
    const std::string name = formatEndpoint(address->text(), portOf(peer));
    std::lock_guard lock(mutex_);
    if (!settings_.allow.allows(*address)) {
      close(fd);
      logOncePerPeer('a', *address, "modbus: refused " + name + " (not in --modbus-allow)");
      continue;
    }
    if (connected_.load() >= settings_.maxClients) {
      close(fd);
      if (!fullReported_) log_("modbus: refused " + name + ": " + std::to_string(settings_.maxClients) + " clients connected");
      fullReported_ = true;
      continue;
    }
    int& fromPeer = perPeer_[*address];
    if (fromPeer >= settings_.maxPerPeer) {
      close(fd);
      logOncePerPeer('p', *address,
                     "modbus: refused " + name + ": " + std::to_string(settings_.maxPerPeer) + " connections from " +
                         address->text() + " already (--modbus-max-per-peer)");
      continue;
    }
    ++fromPeer;
    fullReported_ = false;
    // Each answer goes out at once, not held back to be merged with the next one (a pipelining
    // client would wait for the delayed ACK); an answer that the client's full socket does not
    // take within the send timeout fails the send.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &kOn, sizeof kOn);
    const auto sendUs = std::chrono::duration_cast<std::chrono::microseconds>(settings_.sendTimeout).count();
    const timeval sendTimeout{static_cast<time_t>(sendUs / 1'000'000), static_cast<suseconds_t>(sendUs % 1'000'000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->address = *address;
    connection->peer = name;
    Connection& c = *connection;
    connections_.push_back(std::move(connection));
    connected_.fetch_add(1);
    accepted_.fetch_add(1);
    c.thread = startWorker([this, &c] { serve(c); });
  }
}

void ModbusServer::serve(Connection& c) {
  // A context of its own for this connection: libmodbus sends the answers on its socket.
  modbus_t* context = modbus_new_tcp("127.0.0.1", 0);
  if (context) {
    modbus_set_socket(context, c.fd);
    const RequestHandler::Force force = [this, &c](const Variable& v, const Value& x) { force_(v, x, c.peer); };
    RequestHandler::Alarms alarms{alarms_.states, {}};
    if (alarms_.acknowledge)
      alarms.acknowledge = [this, &c](std::string_view alarm) { return alarms_.acknowledge(alarm, c.peer); };
    RequestHandler::Refuse refuse;
    if (refused_)
      refuse = [this, &c](std::string_view target, std::string_view value, std::string_view reason) {
        refused_(target, value, reason, c.peer);
      };
    RequestHandler handler(map_, values_, force, std::move(alarms), std::move(refuse));
    // Received bytes not yet answered; requests are taken from the front, by their headers.
    uint8_t buffer[4096];
    std::size_t begin = 0, end = 0;
    bool reset = false;  // end the connection with a reset: its answers are not wanted
    for (bool open = true; open;) {
      while (open) {
        const FrameCheck frame = checkFrame(buffer + begin, end - begin);
        if (frame.status == FrameCheck::Status::Incomplete) break;
        if (frame.status == FrameCheck::Status::Broken) {
          std::lock_guard lock(mutex_);
          logOncePerPeer('f', c.address, "modbus: closed " + c.peer + ": " + frame.reason);
          open = false;
          break;
        }
        requests_.fetch_add(1, std::memory_order_relaxed);
        const RequestHandler::Outcome outcome = handler.answer(context, buffer + begin, static_cast<int>(frame.size));
        begin += frame.size;
        switch (outcome.kind) {
          case RequestHandler::Outcome::Kind::Answered:
            if (outcome.exception > 0) exceptions_.fetch_add(1, std::memory_order_relaxed);
            break;
          case RequestHandler::Outcome::Kind::Close: {
            std::lock_guard lock(mutex_);
            logOncePerPeer('f', c.address, "modbus: closed " + c.peer + ": " + outcome.reason);
            open = false;
            break;
          }
          case RequestHandler::Outcome::Kind::SendFailed:
            // A blocked send that timed out (EAGAIN), or one that went only in part.
            if (outcome.error == EAGAIN || outcome.error == EWOULDBLOCK || outcome.error == EMBBADDATA) {
              std::lock_guard lock(mutex_);
              logOncePerPeer('s', c.address,
                             "modbus: dropped " + c.peer + ": it has not read its answers for " +
                                 seconds(settings_.sendTimeout));
              reset = true;
            }
            open = false;
            break;
        }
      }
      if (!open) break;
      if (begin == end) begin = end = 0;
      if (begin > 0 && end + kMaxFrameSize > sizeof buffer) {
        std::memmove(buffer, buffer + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      // A started request must go on within the byte timeout; between requests the idle one.
      const auto wait = begin == end ? std::chrono::duration_cast<std::chrono::milliseconds>(settings_.idleTimeout)
                                     : settings_.byteTimeout;
      pollfd p{c.fd, POLLIN, 0};
      int ready;
      do {
        ready = poll(&p, 1, static_cast<int>(wait.count()));
      } while (ready < 0 && errno == EINTR);
      if (ready <= 0) break;  // a half frame past the byte timeout, or idle
      const ssize_t n = recv(c.fd, buffer + end, sizeof buffer - end, 0);
      if (n <= 0) break;  // closed, reset, or shut down by stop()
      end += static_cast<std::size_t>(n);
    }
    modbus_set_socket(context, -1);  // the descriptor is closed below, under the mutex
    modbus_free(context);
    if (reset) {
      const linger abort{1, 0};
      setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
  }
  {
    std::lock_guard lock(c.mutex);
    close(c.fd);
    c.fd = -1;
  }
  {
    std::lock_guard lock(mutex_);
    if (--perPeer_[c.address] == 0) perPeer_.erase(c.address);
  }
  connected_.fetch_sub(1);
  c.finished.store(true);
}

void ModbusServer::reapFinished() {
  std::lock_guard lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->finished.load()) {
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void ModbusServer::stop() {
  if (wakeFd_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_[1], &byte, 1);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) {
      std::lock_guard connectionLock(c->mutex);
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);  // wakes its thread out of a read or a write
    }
  }
  for (auto& c : connections_) {
    if (c->thread.joinable()) c->thread.join();
  }
  connections_.clear();
  for (int* fd : {&listenFd_, &wakeFd_[0], &wakeFd_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

std::string ModbusServer::status() const {
  return "modbus server " + endpoint() + ": clients " + std::to_string(connected_.load()) + " connected, " +
         std::to_string(accepted_.load()) + " since the start; requests " + std::to_string(requests_.load()) + ", " +
         std::to_string(exceptions_.load()) + " answered with an exception";
}

}  // namespace host::modbus
