// Prints the module's log messages of the four levels as they arrive, with level name, cycle
// number and time. One polling thread of its own (start/stop); history() may be called from any
// thread (the rings are read without locks).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/console/console.h"
#include "host/module/module_api.h"

namespace host {

std::string_view logLevelName(uint32_t level);
// "CRITICAL", "warning", "2", ... into a level 0..3.
std::optional<uint32_t> logLevelFromName(std::string_view name);

class LogPrinter {
 public:
  // `plantTime(tick, utcMs)` gives the plant-clock time at which a message was logged.
  LogPrinter(const ModuleApi& api, Console& console, std::function<int64_t(uint32_t, int64_t)> plantTime);
  ~LogPrinter();

  void start();
  // Stops the thread after a last poll, so messages of the final cycle are printed.
  void stop();
  // Prints the messages that arrived since the last poll.
  void poll();
  // Every message still held by the rings, oldest first per level.
  std::vector<std::string> history();

  std::string format(uint32_t level, uint32_t number, uint32_t tick, uint32_t sec, uint32_t nsec,
                     std::string_view body) const;

 private:
  struct Read {
    bool found;
    std::string line;
  };
  Read read(uint32_t level, uint32_t number);
  void run();

  const ModuleApi& api_;
  Console& console_;
  std::function<int64_t(uint32_t, int64_t)> plantTime_;
  std::mutex pollMutex_;
  std::array<uint32_t, 4> next_{};
  std::array<int, 4> misses_{};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace host
