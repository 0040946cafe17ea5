// The systemd notify protocol, spoken by hand over the datagram socket that NOTIFY_SOCKET names:
// READY=1 once the runtime runs, STATUS= with the cycle count, WATCHDOG=1 every half of
// WATCHDOG_USEC but only while __tick advances (a stalled cycle then gets the service
// restarted), and STOPPING=1 when the stop begins. Without NOTIFY_SOCKET it does nothing.
// Threads: ready() and stopping() on the main thread; the pinger thread between them reads
// __tick with relaxed atomic loads and sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "host/service/state_directory.h"  // Environment

namespace host::service {

class Notifier {
 public:
  // `tick`: the module's __tick. Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID from `env`.
  Notifier(const uint32_t* tick, const Environment& env);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  bool enabled() const { return fd_ >= 0; }
  // The watchdog period systemd asked for (zero without a watchdog).
  std::chrono::microseconds watchdog() const { return watchdog_; }
  // READY=1 and the first STATUS; starts the pinger.
  void ready();
  // Ends the pinger, then STOPPING=1 with the last cycle count.
  void stopping();

 private:
  uint32_t tickNow() const;
  void send(const std::string& message);
  void ping();

  const uint32_t* tick_;
  int fd_ = -1;
  std::string address_;  // the socket's path; a leading NUL for an abstract name
  std::chrono::microseconds watchdog_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread pinger_;
};

}  // namespace host::service
