// Structured reading of the log rings (see log_reader.h). The calling thread only.
#include "host/module/log_reader.h"

#include <algorithm>

namespace host {
namespace {

constexpr uint32_t kLargestBody = 16363;

}  // namespace

std::optional<LogRecord> readLogRecord(const ModuleApi& api, uint32_t level, uint32_t id) {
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
  return LogRecord{level, id, tick, utcMs, std::move(body)};
}

std::vector<LogRecord> LogReader::poll() {
  std::vector<LogRecord> out;
  for (uint32_t level = 0; level < 4; ++level) {
    const uint32_t count = api_.GetLogCount(level);
    if (count < next_[level]) next_[level] = 0;  // the counts were reset
    while (next_[level] < count) {
      std::optional<LogRecord> r = readLogRecord(api_, level, next_[level]);
      if (!r) {
        if (++misses_[level] < 2) break;
        ++lost_;
      } else {
        out.push_back(std::move(*r));
      }
      misses_[level] = 0;
      ++next_[level];
    }
  }
  return out;
}

}  // namespace host
