// The console's log printer (see log_printer.h): the records of the module's LogReader as text or
// JSON lines. One polling thread of its own prints new messages; history() may be called from any
// thread, as the rings are read without locks.
#include "host/console/log_printer.h"

#include <cctype>

#include "host/console/watch_printer.h"
#include "host/module/value_codec.h"
#include "host/module/variable_catalog.h"

namespace host {

// Prints the module's log records on the console and hands each one to an optional hook. The
// polling thread calls poll() about every 100 ms; stop() ends that thread and then polls once more
// on the caller's thread. mutex_ guards the stop flag, while pollMutex_ covers the reader and the
// printing. history() leaves the reader alone and formats the held records afresh.
LogPrinter::LogPrinter(const ModuleApi& api, Console& console, PlantTime plantTime)
    : api_(api), console_(console), plantTime_(std::move(plantTime)), reader_(api, plantTime_) {}

LogPrinter::~LogPrinter() { stop(); }

void LogPrinter::start() { thread_ = std::thread([this] { run(); }); }

void LogPrinter::stop() {
  {
    std::lock_guard lock(mutex_);
    // A second stop(), such as the destructor's after an explicit one, finds nothing to join and
    // returns without another poll.
    if (!thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined with mutex_ released: run() takes it again after each poll and could not finish
  // otherwise.
  thread_.join();
  poll();
}

void LogPrinter::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    poll();
    lock.lock();
    // The predicate catches a stop() that came during poll(), when nobody was waiting for the
    // notification.
    wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
  }
}

std::string LogPrinter::format(const LogRecord& r) {
  return "[" + std::string(logLevelName(r.level)) + "] " + formatTimeOfDayMs(r.plantMs) + "  #" +
         std::to_string(r.tick) + "  (" + std::to_string(r.id) + ") " + r.text;
}

std::string LogPrinter::formatJson(const LogRecord& r) {
  return "{\"type\":\"log\",\"level\":\"" + std::string(logLevelName(r.level)) + "\",\"time\":\"" +
         formatDateTimeMs(r.plantMs) + "\",\"cycle\":" + std::to_string(r.tick) + ",\"number\":" +
         std::to_string(r.id) + ",\"message\":\"" + jsonEscape(r.text) + "\"}";
}

void LogPrinter::poll() {
  std::lock_guard lock(pollMutex_);
  const bool json = console_.format() == WatchFormat::Json;
  reader_.poll(
      [&](const LogRecord& r) {
        if (json) console_.data(formatJson(r));
        else console_.info(format(r));
        // Runs with pollMutex_ held, so the hook must not call poll().
        if (hook_) hook_(r.level, r.text);
      },
      [&](uint32_t level, uint32_t id) {
        console_.info("[" + std::string(logLevelName(level)) + "] message " + std::to_string(id) +
                      " was overwritten before it could be read");
      });
}

std::vector<std::string> LogPrinter::history() {
  std::vector<std::string> lines;
  for (const LogRecord& r : heldRecords()) lines.push_back(format(r));
  return lines;
}

}  // namespace host
