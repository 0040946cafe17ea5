// The Modbus TCP server: a SCADA or HMI reads the mapped variables (the newest trace buffer's
// values) and writes the read-write ones (each write becomes a force, as the console's). The
// requests are split by their MBAP headers (mbap_frame.h), answered by libmodbus's reply
// functions; this unit decides what each request may touch.
//
// Threads: start() and stop() on the main thread; one accepting thread; one thread per client
// connection, which alone reads and answers that client, so a client that stalls, sends half a
// frame or never reads its answers holds only its own thread (a half frame is dropped after the
// byte timeout, an idle connection after the idle timeout, a client whose answers wait in a full
// socket past the send timeout at once). The connection threads read the values with
// LiveValues::snapshot() and force through the callback, read and acknowledge alarms through
// theirs; none of them waits for the cycle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/history/history_records.h"
#include "host/modbus/address_filter.h"
#include "host/modbus/modbus_map.h"
#include "host/trace/live_values.h"

namespace host::modbus {

class ModbusServer {
 public:
  // `client`: the peer's address and port, for the audit.
  using Force = std::function<void(const Variable& variable, const Value& value, std::string_view client)>;
  using Log = std::function<void(const std::string& line)>;
  // A write the server refused (RequestHandler::Refuse, with the client as for Force).
  using Refused = std::function<void(std::string_view target, std::string_view value, std::string_view reason,
                                     std::string_view client)>;
  // The alarms behind the map's alarm entries (RequestHandler::Alarms, with the client for
  // `acknowledge` as for Force); both empty without a history.
  struct Alarms {
    std::function<std::vector<history::AlarmRecord>()> states;
    std::function<bool(std::string_view alarm, std::string_view client)> acknowledge;
  };

  struct Settings {
    std::string address = "127.0.0.1";  // numeric IPv4 or IPv6
    uint16_t port = 502;  // 0: any free port (port() tells which)
    AddressFilter allow;
    int maxClients = 64;                       // further connections are closed at once
    int maxPerPeer = 8;                        // connections from one address at once
    std::chrono::milliseconds byteTimeout{500};  // a frame's bytes must follow each other this fast
    std::chrono::seconds idleTimeout{120};       // a connection without requests this long is closed
    std::chrono::milliseconds sendTimeout{5000};  // an answer the client does not take this long: dropped
  };

  // `map` and `values` must outlive the server; `values` must show the map's variables (traced).
  ModbusServer(const ModbusMap& map, const LiveValues& values, Force force, Log log);
  ~ModbusServer();
  ModbusServer(const ModbusServer&) = delete;
  ModbusServer& operator=(const ModbusServer&) = delete;

  // Binds and listens (no thread yet); false with *error when the address cannot be had.
  bool listen(Settings settings, std::string* error);
  uint16_t port() const { return port_; }
  std::string endpoint() const;  // ADDR:PORT as bound ([ADDR]:PORT for IPv6)
  // Where writes and messages go; before start().
  void setCallbacks(Force force, Log log) {
    force_ = std::move(force);
    log_ = std::move(log);
  }
  void setAlarms(Alarms alarms) { alarms_ = std::move(alarms); }  // before start()
  void setRefused(Refused refused) { refused_ = std::move(refused); }  // before start()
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
  // Logs `line` unless this peer address had a line of this kind already (bounded).
  void logOncePerPeer(char kind, const IpAddress& peer, const std::string& line);

  const ModbusMap& map_;
  const LiveValues& values_;
  Force force_;
  Log log_;
  Alarms alarms_;
  Refused refused_;
  Settings settings_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptThread_;

  std::mutex mutex_;  // guards connections_, perPeer_ and reportedPeers_
  std::list<std::unique_ptr<Connection>> connections_;
  std::map<IpAddress, int> perPeer_;                // connections open, by peer address
  std::set<std::pair<char, IpAddress>> reportedPeers_;  // (kind of line, peer) already logged
  bool fullReported_ = false;

  std::atomic<uint64_t> requests_{0}, exceptions_{0}, accepted_{0};
  std::atomic<int> connected_{0};
};

}  // namespace host::modbus
