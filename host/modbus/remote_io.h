// The remote I/O link: the host as a Modbus TCP client of a device that switches the pumps and
// lamps. After each trace buffer the mapped outputs that changed are written to the device (all
// of them after every connect); the mapped inputs are read at the poll rate and forced into the
// program when the device shows another value than the program has.
//
// Threads: start(), stop() on the main thread; status() on any thread; one link thread does all
// the talking. It waits on LiveValues for new buffers and never on the cycle, so a device that
// is down or slow delays only this thread: the newest values are written once it is free again.
// It reconnects with a growing pause and reports an outage once, not per attempt.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "host/modbus/modbus_map.h"
#include "host/trace/live_values.h"

namespace host::modbus {

class RemoteIo {
 public:
  using Force = std::function<void(const Variable& variable, const Value& value)>;
  using Log = std::function<void(const std::string& line)>;

  struct Settings {
    std::string host;  // IPv4 address
    uint16_t port = 502;
    std::chrono::milliseconds poll{100};
    std::chrono::milliseconds responseTimeout{1000};  // also the connect timeout
    std::chrono::milliseconds firstRetry{100}, maxRetry{5000};
  };

  RemoteIo(const ModbusMap& map, const LiveValues& values, Force force, Log log, Settings settings);
  ~RemoteIo();
  RemoteIo(const RemoteIo&) = delete;
  RemoteIo& operator=(const RemoteIo&) = delete;

  void start();
  void stop();  // returns within about one response timeout
  std::string status() const;

 private:
  void run();
  // One connection; false when the link broke. `answered` runs at the device's first answer.
  bool session(void* context, const std::function<void()>& answered);
  bool waitStop(std::chrono::steady_clock::duration pause);

  const ModbusMap& map_;
  const LiveValues& values_;
  Force force_;
  Log log_;
  Settings settings_;
  std::thread thread_;

  mutable std::mutex mutex_;  // guards stop_, the state text and the link's times
  std::condition_variable wake_;
  bool stop_ = false;
  bool up_ = false;
  std::string lastError_ = "not connected yet";
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  std::atomic<uint64_t> writes_{0}, reads_{0}, outages_{0};
};

}  // namespace host::modbus
