// The plant clock: the local time of day that the host writes into the program's clock input
// (orvante::plant::kClockVariable) once a second, either the system's local time (time zone and
// daylight saving applied) or a chosen start time that then runs on. Also the clock by which the host prints and charts times.
// PlantClock is immutable after construction (any thread); ClockFeed runs one thread of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace host {

// The UTC offset in seconds of the system's local time zone at a UTC instant (seconds since
// 1970). Serialised internally: the C library's local-time conversion is not re-entrant.
int64_t localUtcOffsetSeconds(int64_t utcSeconds);

class PlantClock {
 public:
  // Follows the system's local time.
  static PlantClock localTime();
  // Starts at `secondsOfDay` (on the local date of `startUtcMs`) at the instant `startUtcMs`
  // and runs on at one second per second, whatever the time zone does afterwards.
  static PlantClock startingAt(int32_t secondsOfDay, int64_t startUtcMs);
  // Same, for a clock whose date does not matter: the count starts at `secondsOfDay` on day
  // `day` (days since 1970-01-01). Tests use it to stay independent of the machine's zone.
  static PlantClock startingAtDay(int64_t day, int32_t secondsOfDay, int64_t startUtcMs);

  // Local milliseconds since 1970-01-01 00:00 local: the remainder modulo one day is the time
  // of day.
  int64_t plantMs(int64_t utcMs) const;
  // What the clock input holds at that instant: the whole local seconds.
  int64_t clockSeconds(int64_t utcMs) const;
  bool followsLocalTime() const { return !fixedStart_; }

 private:
  bool fixedStart_ = false;
  int64_t startUtcMs_ = 0;
  int64_t startPlantMs_ = 0;
};

// The feeding thread: calls `feed` with the clock input's value at once and then at every
// change of the whole plant second, until stop().
class ClockFeed {
 public:
  ClockFeed(PlantClock clock, std::function<void(int64_t clockSeconds)> feed);
  ~ClockFeed();
  void start();
  void stop();

 private:
  void run();
  PlantClock clock_;
  std::function<void(int64_t)> feed_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

int64_t systemUtcMs();

}  // namespace host
