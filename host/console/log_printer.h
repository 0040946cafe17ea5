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
#include "host/module/log_reader.h"
#include "host/module/module_api.h"

namespace host {

class LogPrinter {
 public:
  // `plantTime(tick, utcMs)` gives the plant-clock time at which a message was logged.
  LogPrinter(const ModuleApi& api, Console& console, PlantTime plantTime);
  ~LogPrinter();

  // Before start(): print only messages of this level or a more urgent one (0 CRITICAL .. 3 DEBUG).
  void setMaxLevel(uint32_t level) { reader_.setMaxLevel(level); }
  // Before start(): called on the printing thread after each message printed, with its body.
  void onMessage(std::function<void(uint32_t level, std::string_view body)> hook) { hook_ = std::move(hook); }
  void start();
  // Stops the thread after a last poll, so messages of the final cycle are printed.
  void stop();
  // Prints the messages that arrived since the last poll.
  void poll();
  // Every message still held by the rings, oldest first per level: as printed lines, or as
  // records with their plant-clock times.
  std::vector<std::string> history();
  std::vector<LogRecord> heldRecords() const { return readHeldLogRecords(api_, plantTime_); }

  // "[LEVEL] HH:MM:SS.mmm  #TICK  (NUMBER) TEXT", and the JSON line of the watch stream.
  static std::string format(const LogRecord& record);
  static std::string formatJson(const LogRecord& record);

 private:
  void run();

  const ModuleApi& api_;
  Console& console_;
  PlantTime plantTime_;
  std::function<void(uint32_t, std::string_view)> hook_;
  std::mutex pollMutex_;  // serialises poll() between the thread and stop()
  LogReader reader_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace host
