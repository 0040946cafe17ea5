// The cycle as the cycle thread sees it: a probe at the end of every cycle records the cycle
// number, ForceSaveRetainReq and the time. Covers the final cycle, the period rounding held by
// the kernel, the overrun behaviour, the start-up chain and the clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "application/config0.h"
#include "application/res0.h"
#include "platform/testing.h"
#include "runtime/gates.h"
#include "runtime/plc_main.h"
#include "runtime/runtime_testing.h"
#include "runtime/shared_word.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr uint64_t kHourNs = 3600ull * 1000000000;

struct Sample {
  uint32_t tick;
  int forceSave;
  Clock::time_point end;
};

// Records every cycle; optionally makes one cycle take `stall`.
struct Recorder {
  std::mutex mutex;
  std::vector<Sample> samples;
  std::atomic<uint32_t> stallAtCycle{0};  // 0 = never; counts recorded cycles from 1
  std::chrono::milliseconds stall{0};

  static void probe(uint32_t tick, void* context) {
    auto* self = static_cast<Recorder*>(context);
    int forceSave = ForceSaveRetainReq();
    size_t n;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->samples.push_back({tick, forceSave, Clock::now()});
      n = self->samples.size();
    }
    if (n == self->stallAtCycle.load()) std::this_thread::sleep_for(self->stall);
  }
  std::vector<Sample> copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return samples;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return samples.size();
  }
  bool waitFor(size_t n, std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    while (count() < n)
      if (Clock::now() > deadline) return false;
      else std::this_thread::sleep_for(200us);
    return true;
  }
};

class Cycle : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ticktime = runtime::loadWord(common_ticktime__);
    runtime::testing::setCycleProbe(&Recorder::probe, &recorder);
  }
  void TearDown() override {
    stopPLC();
    runtime::testing::setCycleProbe(nullptr, nullptr);
    runtime::storeWord(common_ticktime__, saved_ticktime);
    runtime::storeWord(greatest_tick_count__, 0u);
  }
  void step() {
    size_t n = recorder.count();
    PLC_SetTimer(0, kHourNs);
    ASSERT_TRUE(recorder.waitFor(n + 1));
  }
  uint64_t saved_ticktime = 0;
  Recorder recorder;
};

TEST_F(Cycle, FinalCycleAloneSeesForceSaveRetainReq) {
  runtime::storeWord(common_ticktime__, kHourNs);
  ASSERT_EQ(startPLC(0, nullptr), 0);
  for (int i = 0; i < 3; ++i) step();
  stopPLC();
  std::vector<Sample> s = recorder.copy();
  ASSERT_EQ(s.size(), 4u) << "three cycles and the final one";
  for (size_t i = 0; i + 1 < s.size(); ++i) EXPECT_EQ(s[i].forceSave, 0) << i;
  EXPECT_EQ(s.back().forceSave, 1);
  EXPECT_EQ(s.back().tick, s[2].tick + 1);
  EXPECT_EQ(ForceSaveRetainReq(), 1);
}

TEST_F(Cycle, ModulusAppliesFromTheFirstCycle) {
  runtime::storeWord(common_ticktime__, kHourNs);
  runtime::storeWord(greatest_tick_count__, 3u);
  runtime::storeWord(__tick, 0u);
  ASSERT_EQ(startPLC(0, nullptr), 0);
  for (int i = 0; i < 5; ++i) step();
  std::vector<uint32_t> ticks;
  for (const Sample& s : recorder.copy()) ticks.push_back(s.tick);
  EXPECT_EQ(ticks, (std::vector<uint32_t>{1, 2, 0, 1, 2}));
}

TEST_F(Cycle, ModulusChangedWhileRunningTakesEffectAtTheNextCycle) {
  runtime::storeWord(common_ticktime__, kHourNs);
  runtime::storeWord(__tick, 10u);
  ASSERT_EQ(startPLC(0, nullptr), 0);
  step();
  runtime::storeWord(greatest_tick_count__, 4u);
  step();
  std::vector<Sample> s = recorder.copy();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].tick, 11u);
  EXPECT_EQ(s[1].tick, 0u) << "12 mod 4";
}

struct RoundingCase {
  uint64_t period;
  uint64_t kernelPeriodNs;
};

TEST_F(Cycle, SetTimerTruncatesThePeriodToWholeMilliseconds) {
  runtime::storeWord(common_ticktime__, kHourNs);
  ASSERT_EQ(startPLC(0, nullptr), 0);
  const RoundingCase cases[] = {
      {999999, 1000000},    {1000000, 1000000},   {1999999, 1000000},  {500000, 1000000},
      {0, 1000000},         {20000000, 20000000}, {20999999, 20000000}, {2000000, 2000000},
  };
  for (const RoundingCase& c : cases) {
    // First expiry an hour away, so the schedule is read before it can run.
    PLC_SetTimer(int64_t(kHourNs), c.period);
    uint64_t period = 0, next = 0;
    ASSERT_TRUE(platform::testing::timerSchedule(runtime::loadWord(PLC_timer), &period, &next));
    EXPECT_EQ(period, c.kernelPeriodNs) << c.period;
  }
}

TEST_F(Cycle, StartArmsOnePeriodAheadWithTheTicktime) {
  ASSERT_EQ(startPLC(0, nullptr), 0);
  uint64_t period = 0, next = 0;
  ASSERT_TRUE(platform::testing::timerSchedule(runtime::loadWord(PLC_timer), &period, &next));
  EXPECT_EQ(period, 20000000u);
  EXPECT_LE(next, 20000000u);
}

TEST_F(Cycle, ZeroTicktimeArmsOneMillisecond) {
  runtime::storeWord(common_ticktime__, uint64_t(0));
  ASSERT_EQ(startPLC(0, nullptr), 0);
  EXPECT_EQ(runtime::loadWord(common_ticktime__), 1000000u);
  uint64_t period = 0, next = 0;
  ASSERT_TRUE(platform::testing::timerSchedule(runtime::loadWord(PLC_timer), &period, &next));
  EXPECT_EQ(period, 1000000u);
}

TEST_F(Cycle, OverrunIsFollowedByOneImmediateCycleThenThePeriod) {
  // 50 ms period; the 3rd cycle takes 175 ms, so the expiries 50 and 100 ms after it fall
  // while it runs and the one at 150 ms comes 25 ms after it. Then exactly one cycle follows
  // at once, and the next one waits for the grid.
  runtime::storeWord(common_ticktime__, uint64_t(50000000));
  recorder.stall = 175ms;
  recorder.stallAtCycle = 3;
  ASSERT_EQ(startPLC(0, nullptr), 0);
  ASSERT_TRUE(recorder.waitFor(7));
  stopPLC();
  std::vector<Sample> s = recorder.copy();
  // The grid's origin: a cycle ends a little after its grid point, never before, so the
  // earlier of the first two cycles' estimates is the closer one.
  Clock::time_point origin = std::min(s[0].end, s[1].end - 50ms);
  auto at = [&](const Sample& x) {
    return std::chrono::duration<double, std::milli>(x.end - origin).count();
  };
  double stallEnd = at(s[2]) + 175.0;
  double immediate = at(s[3]);
  double regular = at(s[4]);
  EXPECT_GE(immediate, stallEnd - 1.0);
  EXPECT_LT(immediate - stallEnd, 20.0) << "the pending expiry starts a cycle at once";
  // No catch-up cycle: the next one waits for the grid point after the immediate cycle.
  double gridAfter = 50.0 * (int(immediate / 50.0) + 1);
  EXPECT_GE(regular, gridAfter - 5.0) << "immediate at " << immediate << ", next at " << regular;
  EXPECT_GE(at(s[5]) - regular, 40.0) << "the regular period resumes";
}

TEST_F(Cycle, TaskFlagIsFalseAfterInitAndTrueInEveryCycle) {
  runtime::storeWord(common_ticktime__, kHourNs);
  ASSERT_EQ(startPLC(0, nullptr), 0);
  EXPECT_EQ(runtime::loadWord(TASK0), 0);
  step();
  EXPECT_EQ(runtime::loadWord(TASK0), 1);
  stopPLC();
  ASSERT_EQ(startPLC(0, nullptr), 0);
  EXPECT_EQ(runtime::loadWord(TASK0), 0) << "a new start-up clears it, even after cycles";
}

TEST_F(Cycle, CurrentTimeIsStampedBeforeTheCycleRuns) {
  runtime::storeWord(common_ticktime__, kHourNs);
  ASSERT_EQ(startPLC(0, nullptr), 0);
  IEC_TIME before{};
  PLC_GetTime(&before);
  step();
  IEC_TIME stamp = runtime::currentCycleTime();
  IEC_TIME after{};
  PLC_GetTime(&after);
  auto ms = [](IEC_TIME t) { return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
  EXPECT_GE(ms(stamp), ms(before));
  EXPECT_LE(ms(stamp), ms(after));
  EXPECT_EQ(stamp.tv_nsec % 1000000, 0);
}

TEST_F(Cycle, CycleTimeReadersNeverSeeAMixedStamp) {
  // 1 ms cycles stamp __CURRENT_TIME while readers check each pair they take against the
  // clock: a torn pair (seconds of one stamp, milliseconds of another) lands up to a second
  // away from both neighbours. Run under TSan this also shows the accesses race-free.
  runtime::storeWord(common_ticktime__, uint64_t(1000000));
  ASSERT_EQ(startPLC(0, nullptr), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!stop) {
        IEC_TIME t = runtime::currentCycleTime();
        if (t.tv_sec == 0) continue;  // no cycle yet
        IEC_TIME now{};
        PLC_GetTime(&now);
        int64_t age = (int64_t(now.tv_sec) - t.tv_sec) * 1000 + (now.tv_nsec - t.tv_nsec) / 1000000;
        if (age < -50 || age > 900 || t.tv_nsec % 1000000 != 0) ++bad;
      }
    });
  std::this_thread::sleep_for(400ms);
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(Cycle, GetTimeFromManyThreadsKeepsTimetmpWhole) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      IEC_TIME now{};
      while (!stop) PLC_GetTime(&now);
    });
  std::this_thread::sleep_for(100ms);
  stop = true;
  for (auto& th : threads) th.join();
  IEC_TIME now{};
  PLC_GetTime(&now);
  EXPECT_LT(runtime::loadWord(timetmp.millitm), 1000);
  EXPECT_LE(std::abs(int64_t(runtime::loadWord(timetmp.time)) - now.tv_sec), 1);
}

TEST_F(Cycle, StartStopLoopsWithHostThreadsOnTheGates) {
  // Hundreds of runs while host threads keep waiting and trying on every gate: waits end at
  // every stop, nothing hangs, nothing leaks.
  runtime::storeWord(common_ticktime__, uint64_t(1000000));
  unsigned semaphores = platform::testing::openSemaphores();
  unsigned timers = platform::testing::openTimers();
  std::atomic<bool> stop{false};
  std::vector<std::thread> hosts;
  hosts.emplace_back([&] {
    uint32_t t;
    while (!stop)
      if (WaitDebugData(&t) != 0) std::this_thread::yield();
  });
  hosts.emplace_back([&] {
    while (!stop) {
      if (LockPython() == 0) UnLockPython();
      if (WaitPythonCommands() != 0) std::this_thread::yield();
    }
  });
  hosts.emplace_back([&] {
    while (!stop) {
      suspendDebug(0);
      resumeDebug();
      InitiateDebugTransfer();
      UnBlockPythonCommands();
    }
  });
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(startPLC(0, nullptr), 0) << "run " << i;
    if (i % 10 == 0) std::this_thread::sleep_for(3ms);
    stopPLC();
  }
  stop = true;
  for (auto& h : hosts) h.join();
  EXPECT_EQ(platform::testing::openSemaphores(), semaphores);
  EXPECT_EQ(platform::testing::openTimers(), timers);
}

}  // namespace
