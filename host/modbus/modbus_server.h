// The Modbus TCP server: a SCADA or HMI reads the mapped variables (the newest trace buffer's
// values) and writes the read-write ones (each write becomes a force, as the console's). The
// protocol is libmodbus's; this unit decides what each request may touch.
//
// Threads: start() and stop() on the main thread; one accepting thread; one thread per client
// connection, which alone reads and answers that client, so a client that stalls, sends half a
// frame or never reads its answers holds only its own thread (a half frame is dropped after the
// byte timeout, an idle connection after the idle timeout). The connection threads read the
// values with LiveValues::snapshot() and force through the callback; neither waits for the cycle.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "host/modbus/address_filter.h"
#include "host/modbus/modbus_map.h"
#include "host/trace/live_values.h"

namespace host::modbus {

class ModbusServer {
 public:
  // `client`: the peer's address and port, for the audit.
  using Force = std::function<void(const Variable& variable, const Value& value, std::string_view client)>;
  using Log = std::function<void(const std::string& line)>;

  struct Settings {
    std::string address = "127.0.0.1";
    uint16_t port = 502;  // 0: any free port (port() tells which)
    AddressFilter allow;
    int maxClients = 64;                       // further connections are closed at once
    std::chrono::milliseconds byteTimeout{500};  // a frame's bytes must follow each other this fast
    std::chrono::seconds idleTimeout{120};       // a connection without requests this long is closed
  };

  // `map` and `values` must outlive the server; `values` must show the map's variables (traced).
  ModbusServer(const ModbusMap& map, const LiveValues& values, Force force, Log log);
  ~ModbusServer();
  ModbusServer(const ModbusServer&) = delete;
  ModbusServer& operator=(const ModbusServer&) = delete;

  // Binds and listens (no thread yet); false with *error when the address cannot be had.
  bool listen(Settings settings, std::string* error);
  uint16_t port() const { return port_; }
  std::string endpoint() const;  // ADDR:PORT as bound
  // Where writes and messages go; before start().
  void setCallbacks(Force force, Log log) {
    force_ = std::move(force);
    log_ = std::move(log);
  }
  // Starts accepting clients.
  void start();
  // Closes the listening socket and every connection, and joins all threads.
  void stop();
  // One line for the status command.
  std::string status() const;

 private:
  struct Connection;
  void acceptLoop();
  void serve(Connection& connection);
  void reapFinished();

  const ModbusMap& map_;
  const LiveValues& values_;
  Force force_;
  Log log_;
  Settings settings_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptThread_;

  std::mutex mutex_;  // guards connections_ and refusedPeers_
  std::list<std::unique_ptr<Connection>> connections_;
  std::set<uint32_t> refusedPeers_;  // peers already reported as refused
  bool fullReported_ = false;

  std::atomic<uint64_t> requests_{0}, exceptions_{0}, accepted_{0};
  std::atomic<int> connected_{0};
};

}  // namespace host::modbus
