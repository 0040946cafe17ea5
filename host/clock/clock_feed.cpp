// Plant clock and clock feed (see clock_feed.h). The plant clock is immutable after
// construction; the feed runs on one thread of its own, started and stopped by the main thread.
#include "host/clock/clock_feed.h"

#include <chrono>
#include <ctime>

#include "host/module/value_codec.h"

namespace host {
namespace {

std::mutex localTimeMutex;

}  // namespace

int64_t systemUtcMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t localUtcOffsetSeconds(int64_t utcSeconds) {
  const std::time_t t = static_cast<std::time_t>(utcSeconds);
  std::tm local{};
  {
    std::lock_guard lock(localTimeMutex);
    const std::tm* tm = std::localtime(&t);
    if (!tm) return 0;
    local = *tm;
  }
  const int64_t localCount = daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                           static_cast<unsigned>(local.tm_mday)) * 86'400 +
                             local.tm_hour * 3'600 + local.tm_min * 60 + local.tm_sec;
  return localCount - utcSeconds;
}

PlantClock PlantClock::localTime() { return PlantClock{}; }

PlantClock PlantClock::startingAt(int32_t secondsOfDay, int64_t startUtcMs) {
  const int64_t localMs = startUtcMs + localUtcOffsetSeconds(floorDiv(startUtcMs, 1000)) * 1000;
  return startingAtDay(floorDiv(localMs, 86'400'000), secondsOfDay, startUtcMs);
}

PlantClock PlantClock::startingAtDay(int64_t day, int32_t secondsOfDay, int64_t startUtcMs) {
  PlantClock c;
  c.fixedStart_ = true;
  c.startUtcMs_ = startUtcMs;
  c.startPlantMs_ = (day * 86'400 + secondsOfDay) * 1000;
  return c;
}

int64_t PlantClock::plantMs(int64_t utcMs) const {
  if (fixedStart_) return startPlantMs_ + (utcMs - startUtcMs_);
  return utcMs + localUtcOffsetSeconds(floorDiv(utcMs, 1000)) * 1000;
}

int64_t PlantClock::clockSeconds(int64_t utcMs) const { return floorDiv(plantMs(utcMs), 1000); }

ClockFeed::ClockFeed(PlantClock clock, std::function<void(int64_t)> feed) : clock_(clock), feed_(std::move(feed)) {}

ClockFeed::~ClockFeed() { stop(); }

void ClockFeed::start() { thread_ = std::thread([this] { run(); }); }

void ClockFeed::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ClockFeed::run() {
  int64_t last = INT64_MIN;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const int64_t now = systemUtcMs();
    const int64_t seconds = clock_.clockSeconds(now);
    if (seconds != last) {
      last = seconds;
      lock.unlock();
      feed_(seconds);
      lock.lock();
      continue;
    }
    // Wake just after the next whole plant second (the zone's offset is whole seconds, so the
    // plant second turns with the UTC millisecond count).
    const int64_t plant = clock_.plantMs(now);
    const int64_t untilNext = 1000 - (plant - floorDiv(plant, 1000) * 1000) + 1;
    wake_.wait_for(lock, std::chrono::milliseconds(untilNext), [this] { return stopping_; });
  }
}

}  // namespace host
