// Structured reading of the log rings (see log_reader.h). A LogReader on its polling thread only;
// the free functions on any thread.
#include "host/module/log_reader.h"

#include <algorithm>

#include "host/module/variable_catalog.h"

namespace host {
namespace {

constexpr std::string_view kLevelNames[] = {"CRITICAL", "WARNING", "INFO", "DEBUG"};
constexpr uint32_t kLargestBody = orvante_abi::LOG_MAX_MESSAGE;
// A ring holds at most this many records (empty bodies, each only its trailer); older numbers
// are gone.
constexpr uint32_t kMostRecordsPerRing = orvante_abi::LOG_RING_SIZE / sizeof(orvante_abi::LOG_MESSAGE);
static_assert(kMostRecordsPerRing == 819, "a ring of 16384 bytes holds 819 trailers of 20 bytes");

}  // namespace

std::string_view logLevelName(uint32_t level) { return level < 4 ? kLevelNames[level] : "?"; }

std::optional<uint32_t> logLevelFromName(std::string_view name) {
  const std::string upper = upperCase(name);
  for (uint32_t i = 0; i < 4; ++i) {
    if (upper == kLevelNames[i] || upper == std::to_string(i)) return i;
  }
  return std::nullopt;
}

std::optional<LogRecord> readLogRecord(const ModuleApi& api, uint32_t level, uint32_t id, const PlantTime& plantTime) {
  std::string body(kLargestBody, '\0');
  // A found message always stores its stamp; an absent one stores nothing, which the preset
  // values reveal (an empty body and an absent message both return 0).
  uint32_t tick = 0xFFFFFFFFu, sec = 0xFFFFFFFFu, nsec = 0xFFFFFFFFu;
  const uint32_t length = api.GetLogMessage(level, id, body.data(), kLargestBody, &tick, &sec, &nsec);
  if (length == 0 && tick == 0xFFFFFFFFu && sec == 0xFFFFFFFFu && nsec == 0xFFFFFFFFu) return std::nullopt;
  body.resize(std::min(length, kLargestBody));
  while (!body.empty() && body.back() == '\0') body.pop_back();
  for (char& c : body) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = '?';
  }
  const int64_t utcMs = int64_t{static_cast<int32_t>(sec)} * 1000 + static_cast<int32_t>(nsec) / 1'000'000;
  return LogRecord{level, id, tick, utcMs, std::move(body), plantTime ? plantTime(tick, utcMs) : utcMs};
}

std::vector<LogRecord> readHeldLogRecords(const ModuleApi& api, const PlantTime& plantTime) {
  std::vector<LogRecord> records;
  for (uint32_t level = 0; level < 4; ++level) {
    const uint32_t count = api.GetLogCount(level);
    const uint32_t from = count > kMostRecordsPerRing ? count - kMostRecordsPerRing : 0;
    for (uint32_t n = from; n < count; ++n) {
      if (std::optional<LogRecord> r = readLogRecord(api, level, n, plantTime)) records.push_back(std::move(*r));
    }
  }
  return records;
}

std::vector<LogRecord> LogReader::poll() {
  std::vector<LogRecord> out;
  poll([&](const LogRecord& r) { out.push_back(r); }, {});
  return out;
}

void LogReader::poll(const std::function<void(const LogRecord&)>& onRecord,
                     const std::function<void(uint32_t level, uint32_t id)>& onLost) {
  for (uint32_t level = 0; level <= std::min<uint32_t>(maxLevel_, 3); ++level) {
    const uint32_t count = api_.GetLogCount(level);
    if (count < next_[level]) next_[level] = 0;  // the counts were reset
    while (next_[level] < count) {
      std::optional<LogRecord> r = readLogRecord(api_, level, next_[level], plantTime_);
      if (!r) {
        // Still being written (try again next time) or overwritten by newer messages.
        if (++misses_[level] < 2) break;
        ++lost_;
        if (onLost) onLost(level, next_[level]);
      } else {
        onRecord(*r);
      }
      misses_[level] = 0;
      ++next_[level];
    }
  }
}

}  // namespace host
