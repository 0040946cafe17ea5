// LiveValues keeps the newest value per variable and wakes a waiter on the next buffer.
// Threads: the test thread plays the collecting thread; one waiter thread in the wake test.
#include "host/trace/live_values.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace host {
namespace {

TEST(LiveValues, KeepsTheNewestValueOfEachVariableAndTheBufferItCameIn) {
  const Variable a{0, "A", IecType::INT};
  const Variable b{1, "B", IecType::BOOL};
  LiveValues live;
  EXPECT_FALSE(live.value(0));
  live.onChange({&a, 7, 0, 1000, valueOfInteger(IecType::INT, 5), true});
  live.onChange({&b, 7, 0, 1000, valueOfInteger(IecType::BOOL, 1), false});
  live.onCycle(7, 0, 1000);
  live.onChange({&a, 8, 0, 1020, valueOfInteger(IecType::INT, -2), true});
  live.onCycle(8, 0, 1020);
  const LiveValues::Snapshot s = live.snapshot();
  EXPECT_EQ(s.tick, 8u);
  EXPECT_EQ(s.plantMs, 1020);
  EXPECT_EQ(s.version, 2u);
  EXPECT_EQ(integerOf(IecType::INT, s.values.at(0)), -2);
  EXPECT_EQ(integerOf(IecType::BOOL, *live.value(1)), 1);
}

TEST(LiveValues, AWaiterWakesOnTheNextBufferOrAtClose) {
  LiveValues live;
  const auto far = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto waiter = std::async(std::launch::async, [&] { return live.waitNewer(0, far); });
  live.onCycle(1, 0, 0);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 1u);
  auto closed = std::async(std::launch::async, [&] { return live.waitNewer(1, far); });
  live.close();
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(closed.get(), 1u);
  // Past its deadline a wait returns without news.
  EXPECT_EQ(live.waitNewer(1, std::chrono::steady_clock::now()), 1u);
}

}  // namespace
}  // namespace host
