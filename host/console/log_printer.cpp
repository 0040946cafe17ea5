// Log ring reader (see log_printer.h). One polling thread of its own prints new messages;
// history() may be called from any thread, as the rings are read without locks.
#include "host/console/log_printer.h"

#include <cctype>

#include "host/console/watch_printer.h"
#include "host/module/value_codec.h"
#include "host/module/variable_catalog.h"

namespace host {
namespace {

constexpr std::string_view kLevelNames[] = {"CRITICAL", "WARNING", "INFO", "DEBUG"};
constexpr uint32_t kLargestBody = orvante_abi::LOG_MAX_MESSAGE;

// Message bodies are bytes: trailing NULs are dropped, other control bytes shown as '?'.
std::string printable(std::string_view body) {
  while (!body.empty() && body.back() == '\0') body.remove_suffix(1);
  std::string out(body);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = '?';
  }
  return out;
}

}  // namespace

std::string_view logLevelName(uint32_t level) { return level < 4 ? kLevelNames[level] : "?"; }

std::optional<uint32_t> logLevelFromName(std::string_view name) {
  const std::string upper = upperCase(name);
  for (uint32_t i = 0; i < 4; ++i) {
    if (upper == kLevelNames[i] || upper == std::to_string(i)) return i;
  }
  return std::nullopt;
}

LogPrinter::LogPrinter(const ModuleApi& api, Console& console, std::function<int64_t(uint32_t, int64_t)> plantTime)
    : api_(api), console_(console), plantTime_(std::move(plantTime)) {}

LogPrinter::~LogPrinter() { stop(); }

void LogPrinter::start() { thread_ = std::thread([this] { run(); }); }

void LogPrinter::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  poll();
}

void LogPrinter::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    poll();
    lock.lock();
    wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
  }
}

std::string LogPrinter::format(uint32_t level, uint32_t number, uint32_t tick, uint32_t sec, uint32_t nsec,
                               std::string_view body) const {
  const int64_t utcMs = int64_t{static_cast<int32_t>(sec)} * 1000 + static_cast<int32_t>(nsec) / 1'000'000;
  return "[" + std::string(logLevelName(level)) + "] " + formatTimeOfDayMs(plantTime_(tick, utcMs)) + "  #" +
         std::to_string(tick) + "  (" + std::to_string(number) + ") " + printable(body);
}

std::string LogPrinter::formatJson(uint32_t level, uint32_t number, uint32_t tick, uint32_t sec, uint32_t nsec,
                                   std::string_view body) const {
  const int64_t utcMs = int64_t{static_cast<int32_t>(sec)} * 1000 + static_cast<int32_t>(nsec) / 1'000'000;
  return "{\"type\":\"log\",\"level\":\"" + std::string(logLevelName(level)) + "\",\"time\":\"" +
         formatDateTimeMs(plantTime_(tick, utcMs)) + "\",\"cycle\":" + std::to_string(tick) + ",\"number\":" +
         std::to_string(number) + ",\"message\":\"" + jsonEscape(printable(body)) + "\"}";
}

LogPrinter::Read LogPrinter::read(uint32_t level, uint32_t number, bool json) {
  std::string body(kLargestBody, '\0');
  // A found message always stores its stamp; an absent one stores nothing, which the preset
  // values reveal (an empty body and an absent message both return 0).
  uint32_t tick = 0xFFFFFFFFu, sec = 0xFFFFFFFFu, nsec = 0xFFFFFFFFu;
  const uint32_t length = api_.GetLogMessage(level, number, body.data(), kLargestBody, &tick, &sec, &nsec);
  if (length == 0 && tick == 0xFFFFFFFFu && sec == 0xFFFFFFFFu && nsec == 0xFFFFFFFFu) return {false, {}, {}};
  body.resize(std::min(length, kLargestBody));
  std::string line = json ? formatJson(level, number, tick, sec, nsec, body) : format(level, number, tick, sec, nsec, body);
  return {true, std::move(line), printable(body)};
}

void LogPrinter::poll() {
  std::lock_guard lock(pollMutex_);
  const bool json = console_.format() == WatchFormat::Json;
  for (uint32_t level = 0; level <= std::min<uint32_t>(maxLevel_, 3); ++level) {
    const uint32_t count = api_.GetLogCount(level);
    if (count < next_[level]) next_[level] = 0;  // the counts were reset
    while (next_[level] < count) {
      Read r = read(level, next_[level], json);
      if (!r.found) {
        // Still being written (try again next time) or overwritten by newer messages.
        if (++misses_[level] < 2) break;
        console_.info("[" + std::string(logLevelName(level)) + "] message " + std::to_string(next_[level]) +
                      " was overwritten before it could be read");
      } else {
        if (json) console_.data(r.line);
        else console_.info(r.line);
        if (hook_) hook_(level, r.body);
      }
      misses_[level] = 0;
      ++next_[level];
    }
  }
}

std::vector<std::string> LogPrinter::history() {
  std::vector<std::string> lines;
  for (uint32_t level = 0; level < 4; ++level) {
    const uint32_t count = api_.GetLogCount(level);
    // A ring holds at most 819 records; older numbers are gone.
    const uint32_t from = count > 819 ? count - 819 : 0;
    for (uint32_t n = from; n < count; ++n) {
      Read r = read(level, n, false);
      if (r.found) lines.push_back(r.line);
    }
  }
  return lines;
}

}  // namespace host
