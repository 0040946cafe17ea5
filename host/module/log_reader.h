// The module's log messages as records {level, id, tick, time, text}, read from the four log
// rings once each: a reader remembers the next message number per level and hands out only
// what arrived since. One thread per reader (its poll()); the rings are read without locks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/module/module_api.h"

namespace host {

struct LogRecord {
  uint32_t level;  // 0 CRITICAL .. 3 DEBUG
  uint32_t id;     // the message's number in its level's ring
  uint32_t tick;   // the cycle that logged it
  int64_t utcMs;   // the module's stamp (wall clock, or virtual time in a simulation)
  std::string text;  // the body, trailing NULs dropped, control bytes shown as '?'
};

// One message of a ring, or nullopt when the ring does not hold it (not yet complete, or
// already overwritten). Any thread.
std::optional<LogRecord> readLogRecord(const ModuleApi& api, uint32_t level, uint32_t id);

class LogReader {
 public:
  explicit LogReader(const ModuleApi& api) : api_(api) {}
  // The records logged since the last poll, level by level, oldest first within a level.
  // A message still being written is tried again at the next poll; one missing twice has been
  // overwritten and is counted in lost().
  std::vector<LogRecord> poll();
  uint64_t lost() const { return lost_; }

 private:
  const ModuleApi& api_;
  std::array<uint32_t, 4> next_{};
  std::array<int, 4> misses_{};
  uint64_t lost_ = 0;
};

}  // namespace host
