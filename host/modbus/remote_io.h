// The remote I/O link: the host as a Modbus TCP client of a device that switches the pumps and
// lamps. After each trace buffer the mapped outputs that changed are written to the device (all
// of them after every connect); the mapped inputs are read at the poll rate and forced into the
// program when the device shows another value than the program has. When the link is lost (or
// the device is not there from the start), every input goes to its safe value at once: forced
// to the map's `safe` value, or, without one, its force released so that the program's own
// logic applies; the link's state is there for the status line, the web page and alarms.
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
#include <vector>

#include "host/modbus/modbus_map.h"
#include "host/trace/live_values.h"

namespace host::modbus {

// The link as its owner's front ends show it.
struct RemoteIoLink {
  std::string device;  // HOST:PORT
  bool up = false;
  std::chrono::system_clock::time_point since;  // when it went up or down (the start, before the first attempt)
  std::string lastError;  // while down: why
  bool inputsSafe = false;  // the inputs are at their safe values (the link is down)
  uint64_t outages = 0;
};

class RemoteIo {
 public:
  using Force = std::function<void(const Variable& variable, const Value& value)>;
  using Release = std::function<void(const Variable& variable)>;
  using Log = std::function<void(const std::string& line)>;

  struct Settings {
    std::string host;  // a numeric address or a name (resolved at every connect)
    uint16_t port = 502;
    uint8_t unit = 1;  // the unit id of requests whose map entry names none
    std::chrono::milliseconds poll{100};
    std::chrono::milliseconds responseTimeout{1000};  // also the connect timeout
    std::chrono::milliseconds firstRetry{100}, maxRetry{5000};
  };

  RemoteIo(const ModbusMap& map, const LiveValues& values, Force force, Release release, Log log, Settings settings);
  ~RemoteIo();
  RemoteIo(const RemoteIo&) = delete;
  RemoteIo& operator=(const RemoteIo&) = delete;

  void start();
  void stop();  // returns within about one response timeout
  std::string status() const;
  RemoteIoLink link() const;
  // Told on the link's thread at every change: down (with why) when an outage begins, up when
  // the device answers again. Set before start().
  std::function<void(bool up, const std::string& why)> onLinkChange;

 private:
  void run();
  // One connection; false when the link broke. `answered` runs at the device's first answer.
  bool session(void* context, const std::function<void()>& answered);
  bool waitStop(std::chrono::steady_clock::duration pause);
  // Every input to its safe value; once per outage.
  void applySafeValues();
  std::string name() const;

  const ModbusMap& map_;
  const LiveValues& values_;
  Force force_;
  Release release_;
  Log log_;
  Settings settings_;
  std::thread thread_;
  // Link thread only: the inputs the link has forced from the device's values.
  std::vector<bool> forcedByLink_;

  mutable std::mutex mutex_;  // guards stop_, the state text and the link's times
  std::condition_variable wake_;
  bool stop_ = false;
  bool up_ = false;
  std::string lastError_ = "not connected yet";
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point sinceWall_ = std::chrono::system_clock::now();
  bool inputsSafe_ = false;
  std::atomic<uint64_t> writes_{0}, reads_{0}, outages_{0};
};

}  // namespace host::modbus
