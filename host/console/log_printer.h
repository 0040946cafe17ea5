// Prints the module's log messages of the four levels as they arrive, with level name, cycle
// number and time: text lines, or in the JSON format JSON lines ("type":"log") on the watch
// stream. Levels above the chosen one are not printed (they stay in history()). One polling thread of its own (start/stop); history() may be called from any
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

  // Before start(): print only messages of this level or a more urgent one (0 CRITICAL .. 3 DEBUG).
  void setMaxLevel(uint32_t level) { maxLevel_ = level; }
  // Before start(): called on the printing thread after each message printed, with its body.
  void onMessage(std::function<void(uint32_t level, std::string_view body)> hook) { hook_ = std::move(hook); }
  void start();
  // Stops the thread after a last poll, so messages of the final cycle are printed.
  void stop();
  // Prints the messages that arrived since the last poll.
  void poll();
  // Every message still held by the rings, oldest first per level.
  std::vector<std::string> history();

  std::string format(uint32_t level, uint32_t number, uint32_t tick, uint32_t sec, uint32_t nsec,
                     std::string_view body) const;
  std::string formatJson(uint32_t level, uint32_t number, uint32_t tick, uint32_t sec, uint32_t nsec,
                         std::string_view body) const;

 private:
  struct Read {
    bool found;
    std::string line;
    std::string body;
  };
  Read read(uint32_t level, uint32_t number, bool json);
  void run();

  const ModuleApi& api_;
  Console& console_;
  std::function<int64_t(uint32_t, int64_t)> plantTime_;
  uint32_t maxLevel_ = 3;
  std::function<void(uint32_t, std::string_view)> hook_;
  std::mutex pollMutex_;
  std::array<uint32_t, 4> next_{};
  std::array<int, 4> misses_{};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace host
