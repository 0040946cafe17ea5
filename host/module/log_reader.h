// The module's log messages as records {level, id, tick, time, text}, read from the four log
// rings, and the names of the log levels. A reader remembers the next message number per level
// and hands out only what arrived since: one thread per reader (its poll()). The rings are read
// without locks, so readHeldLogRecords() may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/module/module_api.h"

namespace host {

// "CRITICAL", "WARNING", "INFO", "DEBUG" for the levels 0..3; "?" for any other.
std::string_view logLevelName(uint32_t level);
// "CRITICAL", "warning", "2", ... into a level 0..3.
std::optional<uint32_t> logLevelFromName(std::string_view name);

struct LogRecord {
  uint32_t level;  // 0 CRITICAL .. 3 DEBUG
  uint32_t id;     // the message's number in its level's ring
  uint32_t tick;   // the cycle that logged it
  int64_t utcMs;   // the module's stamp (wall clock, or virtual time in a simulation)
  std::string text;  // the body, trailing NULs dropped, control bytes shown as '?'
  // The plant clock's time of the message, from the reader's PlantTime (utcMs without one).
  int64_t plantMs = 0;
};

// The plant-clock time at which a message with this cycle and stamp was logged.
using PlantTime = std::function<int64_t(uint32_t tick, int64_t utcMs)>;

// One message of a ring, or nullopt when the ring does not hold it (not yet complete, or
// already overwritten). Any thread.
std::optional<LogRecord> readLogRecord(const ModuleApi& api, uint32_t level, uint32_t id, const PlantTime& plantTime = {});

// Every message the rings still hold, level by level, oldest first within a level. Any thread.
std::vector<LogRecord> readHeldLogRecords(const ModuleApi& api, const PlantTime& plantTime = {});

class LogReader {
 public:
  explicit LogReader(const ModuleApi& api, PlantTime plantTime = {}) : api_(api), plantTime_(std::move(plantTime)) {}
  // Before the first poll: read only messages of this level or a more urgent one.
  void setMaxLevel(uint32_t level) { maxLevel_ = level; }
  // The records logged since the last poll, level by level, oldest first within a level.
  // A message still being written is tried again at the next poll; one missing twice has been
  // overwritten and is counted in lost().
  std::vector<LogRecord> poll();
  // The same, handing each record, or the number of each one lost, over in ring order.
  void poll(const std::function<void(const LogRecord&)>& onRecord,
            const std::function<void(uint32_t level, uint32_t id)>& onLost);
  uint64_t lost() const { return lost_; }

 private:
  const ModuleApi& api_;
  PlantTime plantTime_;
  uint32_t maxLevel_ = 3;
  std::array<uint32_t, 4> next_{};
  std::array<int, 4> misses_{};
  uint64_t lost_ = 0;
};

}  // namespace host
