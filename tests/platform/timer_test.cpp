// The platform's periodic timer on the monotonic clock: due-time and period units, auto-reset
// with one pending expiry, re-arming under a waiter, close. Real time, judged by the kernel's
// schedule and by lower bounds, which a loaded machine cannot break; the one upper bound (a
// pending expiry releases a wait at once) has most of a period of room.
// Threads: the test thread arms, waits, re-arms and closes; where a case needs a waiter that
// is blocked at that moment, a helper thread (std::async) does the waiting.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/platform.h"
#include "platform/testing.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int64_t kStepsPerMs = 10000;  // 100-ns steps

class Timer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(timer, nullptr); }
  void TearDown() override { platform::timerClose(timer); }
  platform::Handle timer = platform::timerCreate();
};

TEST_F(Timer, FirstExpiryIsRelativeIn100nsSteps) {
  auto t0 = Clock::now();
  ASSERT_TRUE(platform::timerArm(timer, 100 * kStepsPerMs, 1000));
  uint64_t period = 0, next = 0;
  ASSERT_TRUE(platform::testing::timerSchedule(timer, &period, &next));
  const double readAt = Ms(Clock::now() - t0).count();
  EXPECT_EQ(period, 1000000000u);
  EXPECT_LE(next, 100000000u);
  EXPECT_GE(next / 1e6, 100.0 - readAt - 0.001) << "the first expiry is 100 ms after the arming";
  ASSERT_EQ(platform::timerWait(timer), platform::kWaitSignaled);
  EXPECT_GE(Ms(Clock::now() - t0).count(), 99.0);
}

TEST_F(Timer, DueZeroOrNegativeExpiresAtOnce) {
  for (int64_t due : {int64_t(0), int64_t(-1), int64_t(-1000 * kStepsPerMs)}) {
    SCOPED_TRACE(due);
    ASSERT_TRUE(platform::timerArm(timer, due, 3600 * 1000));
    // Expired at once: the kernel's next expiry is already the first period's end.
    uint64_t period = 0, next = 0;
    ASSERT_TRUE(platform::testing::timerSchedule(timer, &period, &next));
    EXPECT_GT(next, 3599ull * 1000000000u);
    ASSERT_EQ(platform::timerWait(timer), platform::kWaitSignaled);
  }
}

struct PeriodCase {
  uint64_t periodMs, expectedNs;
};

TEST_F(Timer, KernelHoldsThePeriodInWholeMilliseconds) {
  const PeriodCase cases[] = {{1, 1000000}, {20, 20000000}, {0, 1000000}, {1500, 1500000000}};
  for (const PeriodCase& c : cases) {
    ASSERT_TRUE(platform::timerArm(timer, 3600 * 1000 * kStepsPerMs, c.periodMs));
    uint64_t period = 0, next = 0;
    ASSERT_TRUE(platform::testing::timerSchedule(timer, &period, &next));
    EXPECT_EQ(period, c.expectedNs) << c.periodMs;
  }
}

TEST_F(Timer, FirstExpiryKeeps100nsResolution) {
  ASSERT_TRUE(platform::timerArm(timer, 12345678, 1000));  // 1.2345678 s
  uint64_t period = 0, next = 0;
  ASSERT_TRUE(platform::testing::timerSchedule(timer, &period, &next));
  EXPECT_LE(next, 1234567800u);
  EXPECT_GT(next, 1234567800u - 200000000u);
}

TEST_F(Timer, RegularExpiriesFollowThePeriod) {
  auto t0 = Clock::now();
  ASSERT_TRUE(platform::timerArm(timer, 20 * kStepsPerMs, 20));
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(platform::timerWait(timer), platform::kWaitSignaled);
  double elapsed = Ms(Clock::now() - t0).count();
  EXPECT_GE(elapsed, 199.0) << "ten expiries of a 20 ms grid take at least 200 ms";
  uint64_t period = 0, next = 0;
  ASSERT_TRUE(platform::testing::timerSchedule(timer, &period, &next));
  EXPECT_EQ(period, 20000000u);
  EXPECT_LE(next, 20000000u);
}

TEST_F(Timer, OverrunGivesOneImmediateWakeThenTheGrid) {
  // 50 ms grid. After the first wait, the kernel's schedule gives the next grid point G; the
  // "work" lasts until 5 ms after G + 2 periods, so the expiries G, G + 1 and G + 2 periods
  // pass during it. One wait then returns at once, before G + 3 periods, the point it would
  // wait for otherwise (45 ms of room for a late thread); the next ones wait for G + 3 and
  // G + 4 periods (lower bounds: catch-up wake-ups would come sooner).
  constexpr auto kPeriod = 50ms;
  ASSERT_TRUE(platform::timerArm(timer, 50 * kStepsPerMs, 50));
  ASSERT_EQ(platform::timerWait(timer), platform::kWaitSignaled);
  uint64_t period = 0, next = 0;
  const auto before = Clock::now();
  ASSERT_TRUE(platform::testing::timerSchedule(timer, &period, &next));
  const auto after = Clock::now();
  ASSERT_EQ(period, 50000000u);
  const auto gEarliest = before + std::chrono::nanoseconds(next);
  const auto gLatest = after + std::chrono::nanoseconds(next);
  std::this_thread::sleep_until(gLatest + 2 * kPeriod + 5ms);
  auto ms = [](Clock::duration d) { return Ms(d).count(); };

  ASSERT_EQ(platform::timerWait(timer), platform::kWaitSignaled);
  const auto immediate = Clock::now();
  EXPECT_LT(immediate, gEarliest + 3 * kPeriod)
      << "the pending expiry releases the wait at once; it came "
      << ms(immediate - (gLatest + 2 * kPeriod + 5ms)) << " ms after the work";

  ASSERT_EQ(platform::timerWait(timer), platform::kWaitSignaled);
  const auto regular = Clock::now();
  EXPECT_GE(regular, gEarliest + 3 * kPeriod)
      << "a catch-up wake-up " << ms(regular - immediate) << " ms after the immediate one";
  ASSERT_EQ(platform::timerWait(timer), platform::kWaitSignaled);
  EXPECT_GE(Clock::now(), gEarliest + 4 * kPeriod);
}

TEST_F(Timer, ReArmingTakesEffectForAThreadAlreadyWaiting) {
  ASSERT_TRUE(platform::timerArm(timer, 3600 * 1000 * kStepsPerMs, 3600 * 1000));
  auto waiter = std::async(std::launch::async, [&] { return platform::timerWait(timer); });
  EXPECT_EQ(waiter.wait_for(150ms), std::future_status::timeout);
  ASSERT_TRUE(platform::timerArm(timer, 0, 3600 * 1000));
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), platform::kWaitSignaled);
}

TEST_F(Timer, ReArmingDiscardsAPendingExpiry) {
  ASSERT_TRUE(platform::timerArm(timer, 0, 3600 * 1000));
  std::this_thread::sleep_for(20ms);  // expired, not yet waited for
  ASSERT_TRUE(platform::timerArm(timer, 200 * kStepsPerMs, 3600 * 1000));
  auto t0 = Clock::now();
  ASSERT_EQ(platform::timerWait(timer), platform::kWaitSignaled);
  EXPECT_GE(Ms(Clock::now() - t0).count(), 150.0) << "the new schedule replaced the old";
}

TEST_F(Timer, CloseMakesAWaitingThreadFailPromptly) {
  ASSERT_TRUE(platform::timerArm(timer, 20 * kStepsPerMs, 20));
  platform::Handle t = timer;
  auto waiter = std::async(std::launch::async, [t] {
    int r;
    while ((r = platform::timerWait(t)) == platform::kWaitSignaled) {
    }
    return r;
  });
  std::this_thread::sleep_for(100ms);  // most likely inside a wait by now; either way it ends
  ASSERT_TRUE(platform::timerClose(timer));
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), platform::kWaitFailed);
}

TEST_F(Timer, CloseWinsOverAPendingExpiry) {
  ASSERT_TRUE(platform::timerArm(timer, 0, 1));
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(platform::timerClose(timer));
  EXPECT_EQ(platform::timerWait(timer), platform::kWaitFailed);
  EXPECT_FALSE(platform::timerArm(timer, 0, 1));
  EXPECT_FALSE(platform::timerClose(timer));
}

TEST_F(Timer, UnarmedTimerDoesNotExpire) {
  auto waiter = std::async(std::launch::async, [t = timer] { return platform::timerWait(t); });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  platform::timerClose(timer);
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), platform::kWaitFailed);
}

TEST_F(Timer, TimerIsReleasedWhenItsLastWaiterLeaves) {
  unsigned before = platform::testing::openTimers();
  platform::Handle t = platform::timerCreate();
  EXPECT_EQ(platform::testing::openTimers(), before + 1);
  auto waiter = std::async(std::launch::async, [t] { return platform::timerWait(t); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  platform::timerClose(t);
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(platform::testing::openTimers(), before);
}

TEST_F(Timer, InjectedFailures) {
  platform::testing::failTimerCreation(24);
  EXPECT_EQ(platform::timerCreate(), nullptr);
  EXPECT_EQ(platform::lastError(), 24);
  platform::testing::failTimerArming(22);
  EXPECT_FALSE(platform::timerArm(timer, 0, 1));
  EXPECT_EQ(platform::lastError(), 22);
  EXPECT_TRUE(platform::timerArm(timer, 0, 1)) << "only the next arming fails";
}

TEST_F(Timer, WaitSurvivesSignalsDeliveredToTheWaitingThread) {
  // A host may handle signals on any thread; an interrupted wait goes on waiting.
  struct sigaction action {};
  action.sa_handler = [](int) {};
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  // t0 before the arming: the timer fires 300 ms after timerArm, and a thread preempted
  // between the two would otherwise take a later t0 and see the full wait as short.
  const auto t0 = Clock::now();
  ASSERT_TRUE(platform::timerArm(timer, 300 * kStepsPerMs, 3600 * 1000));
  std::promise<pthread_t> self;
  std::promise<void> signalsSent;  // the waiter's thread lives until then, so that every
                                   // pthread_kill reaches a live thread however late it comes
  auto waiter = std::async(std::launch::async, [&] {
    self.set_value(::pthread_self());
    const int result = platform::timerWait(timer);
    const auto returned = Clock::now();
    signalsSent.get_future().wait();
    return std::make_pair(result, returned);
  });
  pthread_t id = self.get_future().get();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    ::pthread_kill(id, SIGUSR1);
  }
  signalsSent.set_value();
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  const auto [result, returned] = waiter.get();
  EXPECT_EQ(result, platform::kWaitSignaled);
  EXPECT_GE(Ms(returned - t0).count(), 299.0) << "the signals did not end the wait early";
  ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
