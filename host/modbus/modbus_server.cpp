// The Modbus TCP server's sockets and threads (see modbus_server.h): the listening socket and
// one thread per connection; libmodbus reads each request and frames each answer.
#include "host/modbus/modbus_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <modbus/modbus.h>

#include "host/modbus/request_handler.h"
#include "host/modbus/worker_thread.h"

namespace host::modbus {

// One client. Its thread owns the libmodbus context; the fd is closed by that thread only,
// under `mutex`, so that stop() never shuts down a descriptor number already reused.
struct ModbusServer::Connection {
  std::mutex mutex;
  int fd = -1;
  std::string peer;
  std::thread thread;
  std::atomic<bool> finished{false};
};

ModbusServer::ModbusServer(const ModbusMap& map, const LiveValues& values, Force force, Log log)
    : map_(map), values_(values), force_(std::move(force)), log_(std::move(log)) {}

ModbusServer::~ModbusServer() { stop(); }

bool ModbusServer::listen(Settings settings, std::string* error) {
  settings_ = std::move(settings);
  if (!parseIpv4(settings_.address)) {
    *error = "'" + settings_.address + "' is not an IPv4 address";
    return false;
  }
  // libmodbus creates, binds and listens; the context is needed for nothing else.
  modbus_t* context = modbus_new_tcp(settings_.address.c_str(), settings_.port);
  if (!context) {
    *error = std::string("cannot create the server: ") + modbus_strerror(errno);
    return false;
  }
  listenFd_ = modbus_tcp_listen(context, 64);
  const int listenErrno = errno;
  modbus_free(context);
  if (listenFd_ < 0) {
    *error = "cannot listen on " + settings_.address + ":" + std::to_string(settings_.port) + ": " +
             modbus_strerror(listenErrno);
    return false;
  }
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &size) == 0) port_ = ntohs(bound.sin_port);
  if (pipe(wakeFd_) != 0) {
    *error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return false;
  }
  return true;
}

std::string ModbusServer::endpoint() const { return settings_.address + ":" + std::to_string(port_); }

void ModbusServer::start() {
  if (listenFd_ < 0 || acceptThread_.joinable()) return;
  acceptThread_ = startWorker([this] { acceptLoop(); });
}

void ModbusServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;  // stop()
    reapFinished();
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const uint32_t address = ntohl(peer.sin_addr.s_addr);
    const std::string name = formatIpv4(address) + ":" + std::to_string(ntohs(peer.sin_port));
    std::lock_guard lock(mutex_);
    if (!settings_.allow.allows(address)) {
      close(fd);
      // Once per peer address: a refused client that keeps trying does not flood the console.
      if (refusedPeers_.size() < 256 && refusedPeers_.insert(address).second)
        log_("modbus: refused " + name + " (not in --modbus-allow)");
      continue;
    }
    if (connected_.load() >= settings_.maxClients) {
      close(fd);
      if (!fullReported_) log_("modbus: refused " + name + ": " + std::to_string(settings_.maxClients) + " clients connected");
      fullReported_ = true;
      continue;
    }
    fullReported_ = false;
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->peer = name;
    Connection& c = *connection;
    connections_.push_back(std::move(connection));
    connected_.fetch_add(1);
    accepted_.fetch_add(1);
    c.thread = startWorker([this, &c] { serve(c); });
  }
}

void ModbusServer::serve(Connection& c) {
  // A context of its own for this connection: libmodbus keeps the socket and the timeouts in it.
  modbus_t* context = modbus_new_tcp("127.0.0.1", 0);
  if (context) {
    modbus_set_socket(context, c.fd);
    const auto byteUs = std::chrono::duration_cast<std::chrono::microseconds>(settings_.byteTimeout).count();
    modbus_set_byte_timeout(context, static_cast<uint32_t>(byteUs / 1'000'000), static_cast<uint32_t>(byteUs % 1'000'000));
    modbus_set_indication_timeout(context, static_cast<uint32_t>(settings_.idleTimeout.count()), 0);
    const RequestHandler::Force force = [this, &c](const Variable& v, const Value& x) { force_(v, x, c.peer); };
    RequestHandler handler(map_, values_, force);
    uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
      const int length = modbus_receive(context, request);
      if (length < 0) break;  // closed, reset, a half frame past the byte timeout, or idle
      if (length == 0) continue;  // addressed to another unit
      requests_.fetch_add(1, std::memory_order_relaxed);
      const int code = handler.answer(context, request, length);
      if (code < 0) break;
      if (code > 0) exceptions_.fetch_add(1, std::memory_order_relaxed);
    }
    modbus_set_socket(context, -1);  // the descriptor is closed below, under the mutex
    modbus_free(context);
  }
  {
    std::lock_guard lock(c.mutex);
    close(c.fd);
    c.fd = -1;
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
