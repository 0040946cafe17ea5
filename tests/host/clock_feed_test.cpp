// The plant clock: a chosen start time runs on; the local time applies the zone and daylight
// saving; the feed thread delivers the whole seconds.
#include "host/clock/clock_feed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "host/module/value_codec.h"

namespace host {
namespace {

TEST(PlantClock, StartTimeRunsOnAtOneSecondPerSecond) {
  const int64_t startUtc = 1'700'000'000'000;
  PlantClock c = PlantClock::startingAtDay(19'000, 8 * 3600 + 59 * 60 + 30, startUtc);
  EXPECT_EQ(c.clockSeconds(startUtc) % 86'400, 8 * 3600 + 59 * 60 + 30);
  EXPECT_EQ(c.clockSeconds(startUtc + 999), c.clockSeconds(startUtc));
  EXPECT_EQ(c.clockSeconds(startUtc + 1000), c.clockSeconds(startUtc) + 1);
  EXPECT_EQ(formatTimeOfDayMs(c.plantMs(startUtc + 31'020)), "09:00:01.020");
  EXPECT_EQ(c.clockSeconds(startUtc) / 86'400, 19'000);
  EXPECT_FALSE(c.followsLocalTime());
}

// Local time under a fixed rule (no zone database needed): UTC+1, UTC+2 in summer.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, RemainderOfTheCountIsTheLocalTimeOfDay) {
  // 2024-01-15 12:00:00 UTC is 13:00 CET; 2024-07-15 12:00:00 UTC is 14:00 CEST.
  const int64_t winter = daysFromCivil(2024, 1, 15) * 86'400 + 12 * 3600;
  const int64_t summer = daysFromCivil(2024, 7, 15) * 86'400 + 12 * 3600;
  EXPECT_EQ(localUtcOffsetSeconds(winter), 3600);
  EXPECT_EQ(localUtcOffsetSeconds(summer), 7200);
  PlantClock c = PlantClock::localTime();
  EXPECT_EQ(c.clockSeconds(winter * 1000) % 86'400, 13 * 3600);
  EXPECT_EQ(c.clockSeconds(summer * 1000 + 500) % 86'400, 14 * 3600);
  // A start time is taken on the local date: 00:30 local on 2024-07-16 is still 15th in UTC.
  const int64_t lateUtc = daysFromCivil(2024, 7, 15) * 86'400 + 22 * 3600 + 30 * 60;
  PlantClock s = PlantClock::startingAt(8 * 3600, lateUtc * 1000);
  EXPECT_EQ(s.clockSeconds(lateUtc * 1000) / 86'400, daysFromCivil(2024, 7, 16));
}

TEST(ClockFeed, FeedsAtOnceAndThenEverySecond) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int64_t> fed;
  std::vector<int64_t> fedAtMs;  // system time at each feed
  const PlantClock clock = PlantClock::startingAt(3600, systemUtcMs());
  ClockFeed feed(clock, [&](int64_t s) {
    const int64_t now = systemUtcMs();
    std::lock_guard lock(m);
    fed.push_back(s);
    fedAtMs.push_back(now);
    cv.notify_all();
  });
  feed.start();
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return fed.size() >= 3; }));
  }
  feed.stop();
  std::lock_guard lock(m);
  // At once: the first feed is the clock's start second, or a later one when a loaded
  // machine started the feed's thread late; never a second the clock had not reached.
  EXPECT_GE(fed[0] % 86'400, 3600);
  EXPECT_LE(fed[0], clock.clockSeconds(fedAtMs[0]));
  // Then each new second, read after the previous feed: consecutive seconds unless the
  // thread woke more than a second late.
  for (std::size_t i = 1; i < fed.size(); ++i) {
    EXPECT_GT(fed[i], fed[i - 1]) << i;
    EXPECT_GE(fed[i], clock.clockSeconds(fedAtMs[i - 1])) << i;
    EXPECT_LE(fed[i], clock.clockSeconds(fedAtMs[i])) << i;
  }
}

}  // namespace
}  // namespace host
