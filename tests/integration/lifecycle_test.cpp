// The runtime's lifecycle and cycle seen from a host: liborvante.so loaded with dlopen, the
// cycle observed through __tick and driven through PLC_SetTimer. Timing bounds are generous;
// exact sequences use stepped cycles (an idle timer fired once per step).
// Threads: the test thread plays the host's controlling thread.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/kernel_timer.h"
#include "tests/support/module_loader.h"
#include "tests/support/runtime_api.h"

namespace orvante::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Lifecycle : public ::testing::Test {
 protected:
  void TearDown() override { api.stopPLC(); }

  // Waits (bounded) until `cycles` more cycles have run, and checks that they were no more
  // than the expiries of a `period` schedule in the time it took: the window runs from before
  // the first tick reading to after the last, and may begin just after an expiry (one more).
  void expectNoMoreCyclesThanExpiries(std::chrono::nanoseconds period, uint32_t cycles) {
    const auto from = Clock::now();
    const uint32_t first = api.currentTick();
    ASSERT_TRUE(eventually([&] { return api.currentTick() - first >= cycles; }))
        << "the cycles stopped";
    const uint32_t ran = api.currentTick() - first;
    const auto window = Clock::now() - from;
    EXPECT_LE(ran, uint32_t(window / period) + 2)
        << ran << " cycles in " << std::chrono::duration<double, std::milli>(window).count()
        << " ms";
  }

  ModuleLoader module;
  RuntimeApi api{module};
};

unsigned countEntries(const char* dir) {
  unsigned n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

TEST_F(Lifecycle, CyclesRunOnTheTwentyMillisecondScheduleAndNeverFaster) {
  ASSERT_EQ(*api.common_ticktime, 20000000u);
  ASSERT_EQ(api.startPLC(0, nullptr), 0);
  std::optional<KernelSchedule> timer = kernelTimerSchedule();
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->period, 20ms);
  EXPECT_GT(timer->next, 0ns);
  EXPECT_LE(timer->next, 20ms);
  // The cycles follow the schedule: they come, and a window never holds more of them than
  // its expiries (a loaded machine may merge expiries, never add any).
  expectNoMoreCyclesThanExpiries(20ms, 10);
}

TEST_F(Lifecycle, ZeroTicktimeBecomesOneMillisecond) {
  RuntimeApi::write(api.common_ticktime, uint64_t(0));
  ASSERT_EQ(api.startPLC(0, nullptr), 0);
  EXPECT_EQ(RuntimeApi::read(api.common_ticktime), 1000000u);
  std::optional<KernelSchedule> timer = kernelTimerSchedule();
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->period, 1ms);
  expectNoMoreCyclesThanExpiries(1ms, 20);
}

TEST_F(Lifecycle, FirstCycleAfterLoadHasNumberOne) {
  ASSERT_EQ(api.currentTick(), 0u);
  ASSERT_EQ(api.startIdle(), 0);
  uint32_t tick = 99;
  ASSERT_TRUE(api.stepCycle(&tick));
  EXPECT_EQ(tick, 1u);
  ASSERT_TRUE(api.stepCycle(&tick));
  EXPECT_EQ(tick, 2u);
}

TEST_F(Lifecycle, NoCycleRunsBeforeTheFirstPeriodHasPassed) {
  ASSERT_EQ(api.startIdle(), 0);
  std::optional<KernelSchedule> timer = kernelTimerSchedule();
  ASSERT_TRUE(timer);
  EXPECT_GT(timer->next, std::chrono::minutes(59)) << "the first expiry is a period away";
  EXPECT_EQ(api.currentTick(), 0u);
  EXPECT_EQ(RuntimeApi::read(api.TASK0), 0) << "the start-up chain leaves TASK0 FALSE";
  ASSERT_TRUE(api.stepCycle());
  EXPECT_EQ(RuntimeApi::read(api.TASK0), 1);
}

TEST_F(Lifecycle, TickModulusFiveCountsOneToFourThenZero) {
  RuntimeApi::write(api.greatest_tick_count, 5u);
  ASSERT_EQ(api.startIdle(), 0);
  ASSERT_EQ(api.currentTick(), 0u) << "freshly loaded module";
  std::vector<uint32_t> seen;
  for (int i = 0; i < 7; ++i) {
    uint32_t tick;
    ASSERT_TRUE(api.stepCycle(&tick));
    seen.push_back(tick);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 4, 0, 1, 2}));
}

TEST_F(Lifecycle, TickWithoutModulusWrapsAtTwoToThe32) {
  ASSERT_EQ(api.startIdle(), 0);
  RuntimeApi::write(api.tick, 0xFFFFFFFEu);  // as if 2^32 - 2 cycles had run
  uint32_t tick;
  ASSERT_TRUE(api.stepCycle(&tick));
  EXPECT_EQ(tick, 0xFFFFFFFFu);
  ASSERT_TRUE(api.stepCycle(&tick));
  EXPECT_EQ(tick, 0u);
  ASSERT_TRUE(api.stepCycle(&tick));
  EXPECT_EQ(tick, 1u);
}

TEST_F(Lifecycle, StopRunsExactlyOneFinalCycleWithShutdownSet) {
  ASSERT_EQ(api.startIdle(), 0);
  ASSERT_TRUE(api.stepCycle());
  EXPECT_EQ(api.ForceSaveRetainReq(), 0);
  EXPECT_EQ(RuntimeApi::read(api.PLC_shutdown), 0);
  uint32_t before = api.currentTick();
  api.stopPLC();
  EXPECT_EQ(api.currentTick(), before + 1) << "one final cycle, no more";
  EXPECT_EQ(RuntimeApi::read(api.PLC_shutdown), 1);
  EXPECT_EQ(api.ForceSaveRetainReq(), 1);
}

TEST_F(Lifecycle, RestartContinuesTheCycleNumbers) {
  ASSERT_EQ(api.startIdle(), 0);
  ASSERT_TRUE(api.stepCycle());
  ASSERT_TRUE(api.stepCycle());
  api.stopPLC();
  uint32_t last = api.currentTick();
  EXPECT_EQ(api.ForceSaveRetainReq(), 1) << "PLC_shutdown stays 1 after the stop";
  ASSERT_EQ(api.startIdle(), 0);
  uint32_t tick;
  ASSERT_TRUE(api.stepCycle(&tick));
  EXPECT_EQ(tick, last + 1);
  EXPECT_EQ(api.ForceSaveRetainReq(), 0);
}

TEST_F(Lifecycle, SetTimerWithDueBelowOneStepExpiresAtOnce) {
  ASSERT_EQ(api.startIdle(), 0);
  for (int64_t next : {int64_t(0), int64_t(-1), int64_t(-20000000), int64_t(99)}) {
    SCOPED_TRACE(next);
    uint32_t before = api.currentTick();
    api.PLC_SetTimer(next, RuntimeApi::kHourNs);
    // Expired at once: the kernel's next expiry is already the first period's end.
    std::optional<KernelSchedule> timer = kernelTimerSchedule();
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->period, std::chrono::hours(1));
    EXPECT_GT(timer->next, std::chrono::minutes(59));
    ASSERT_TRUE(api.waitForTickChange(before, kEventually));
  }
}

TEST_F(Lifecycle, SetTimerFirstExpiryIsRelativeToTheCall) {
  ASSERT_EQ(api.startIdle(), 0);
  uint32_t before = api.currentTick();
  auto t0 = Clock::now();
  api.PLC_SetTimer(300000000, RuntimeApi::kHourNs);  // 300 ms
  std::optional<KernelSchedule> timer = kernelTimerSchedule();
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->period, std::chrono::hours(1));
  EXPECT_LE(timer->next, 300ms);
  EXPECT_GE(timer->next, 300ms - (timer->readTo - t0));
  // No cycle before the due time: every reading of the tick that ended before it still
  // shows the old number (readings that end later, on a slow machine, prove nothing).
  bool changed = false;
  for (auto end = t0 + 250ms; !changed && Clock::now() < end;) {
    changed = api.currentTick() != before;
    if (Clock::now() - t0 < 300ms) {
      EXPECT_FALSE(changed) << "a cycle ran before the first due time";
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(api.waitForTickChange(before, kEventually));
  EXPECT_GE(Clock::now() - t0, 295ms);
}

TEST_F(Lifecycle, SetTimerSubMillisecondPeriodRunsAtOneMillisecond) {
  ASSERT_EQ(api.startIdle(), 0);
  api.PLC_SetTimer(1000000, 500000);  // 0.5 ms asked: 1 ms given
  std::optional<KernelSchedule> timer = kernelTimerSchedule();
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->period, 1ms);
  expectNoMoreCyclesThanExpiries(1ms, 20);
}

TEST_F(Lifecycle, CurrentTimeIsTheWallClockAtTheCycle) {
  ASSERT_EQ(api.startIdle(), 0);
  ASSERT_TRUE(api.stepCycle());  // the stamp is taken before the scan
  IEC_TIME stamp{RuntimeApi::read(&api.currentTime->tv_sec),
                 RuntimeApi::read(&api.currentTime->tv_nsec)};
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  double wallSeconds = std::chrono::duration<double>(wall).count();
  EXPECT_EQ(stamp.tv_nsec % 1000000, 0);
  EXPECT_NEAR(stamp.tv_sec + stamp.tv_nsec / 1e9, wallSeconds, 2.0);
}

TEST_F(Lifecycle, GetTimeHasMillisecondResolution) {
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  IEC_TIME now{};
  for (int i = 0; i < 2000; ++i) {
    api.PLC_GetTime(&now);
    ASSERT_EQ(now.tv_nsec % 1000000, 0);
    ASSERT_GE(now.tv_nsec, 0);
    ASSERT_LT(now.tv_nsec, 1000000000);
  }
  EXPECT_NEAR(now.tv_sec, std::chrono::duration_cast<std::chrono::seconds>(wall).count(), 2);
}

// Outside the host contract: each of these has a defined, harmless outcome.
TEST_F(Lifecycle, StopWithoutStartDoesNothing) {
  api.stopPLC();
  api.stopPLC();
  EXPECT_EQ(api.currentTick(), 0u) << "no final cycle without a run";
  EXPECT_EQ(api.ForceSaveRetainReq(), 0);
  ASSERT_EQ(api.startIdle(), 0);
  ASSERT_TRUE(api.stepCycle());
}

TEST_F(Lifecycle, SecondStopAfterAStopDoesNothing) {
  ASSERT_EQ(api.startIdle(), 0);
  api.stopPLC();
  uint32_t after = api.currentTick();
  api.stopPLC();
  EXPECT_EQ(api.currentTick(), after);
}

TEST_F(Lifecycle, StartWhileRunningReturnsOneAndLeavesTheRunAlone) {
  ASSERT_EQ(api.startIdle(), 0);
  ASSERT_TRUE(api.stepCycle());
  EXPECT_EQ(api.startPLC(0, nullptr), 1);
  uint32_t tick = api.currentTick();
  ASSERT_TRUE(api.stepCycle());
  EXPECT_EQ(api.currentTick(), tick + 1);
  api.stopPLC();
  EXPECT_EQ(api.currentTick(), tick + 2) << "one run, one final cycle";
}

TEST_F(Lifecycle, HundredsOfStartStopLoopsLeakNothing) {
  RuntimeApi::write(api.common_ticktime, uint64_t(1000000));
  // Warm up once so that lazily created runtime state is not counted as a leak.
  ASSERT_EQ(api.startPLC(0, nullptr), 0);
  api.stopPLC();
  unsigned fds = countEntries("/proc/self/fd");
  unsigned threads = countEntries("/proc/self/task");
  uint32_t tick = api.currentTick();
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(api.startPLC(0, nullptr), 0) << "loop " << i;
    if (i % 3 == 0) std::this_thread::sleep_for(2ms);  // some runs see regular cycles too
    api.stopPLC();
  }
  EXPECT_GE(api.currentTick() - tick, 300u) << "every run ends with its final cycle";
  EXPECT_EQ(countEntries("/proc/self/fd"), fds);
  EXPECT_EQ(countEntries("/proc/self/task"), threads);
}

}  // namespace
}  // namespace orvante::test

namespace orvante::test {
namespace {

TEST(ModuleReload, UnloadAfterAStopAndLoadAgainStartsCleanly) {
  for (int round = 0; round < 3; ++round) {
    ModuleLoader module;
    RuntimeApi api(module);
    ASSERT_EQ(api.startIdle(), 0) << "round " << round;
    ASSERT_TRUE(api.stepCycle());
    int64_t word = 1;
    EXPECT_EQ(api.AtomicCompareExchange64(&word, 1, 2), 1);
    api.stopPLC();
  }  // dlclose: the unload-time destructor runs when the module really leaves
}

}  // namespace
}  // namespace orvante::test
