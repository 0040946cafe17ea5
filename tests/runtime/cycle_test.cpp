// The cycle as the cycle thread sees it: a probe at the end of every cycle records the cycle
// number, ForceSaveRetainReq and the time. Covers the final cycle, the period rounding held by
// the kernel, the overrun behaviour, the start-up chain and the clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "application/config0.h"
#include "application/res0.h"
#include "debugger/plc_debugger.h"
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

// Records every cycle; optionally makes the first cycle that ends after stallUntilNs was set
// last until that instant.
struct Recorder {
  std::mutex mutex;
  std::vector<Sample> samples;
  std::atomic<int64_t> stallUntilNs{0};   // steady clock; 0 = none pending
  std::atomic<int64_t> stalledSample{-1};  // index of the sample that took stallUntilNs

  static void probe(uint32_t tick, void* context) {
    auto* self = static_cast<Recorder*>(context);
    int forceSave = ForceSaveRetainReq();
    size_t n;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->samples.push_back({tick, forceSave, Clock::now()});
      n = self->samples.size();
    }
    if (int64_t until = self->stallUntilNs.exchange(0); until != 0) {
      self->stalledSample = int64_t(n) - 1;
      std::this_thread::sleep_until(Clock::time_point(Clock::duration(until)));
    }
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

// The grid of the running cycle timer on the steady clock: one grid point known to lie in
// [earliest, latest] (the kernel's time to the next expiry, read between two clock readings).
struct Grid {
  Clock::time_point earliest, latest;
};

bool readGrid(Grid* grid) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t period = 0, next = 0;
    Clock::time_point before = Clock::now();
    if (!platform::testing::timerSchedule(runtime::loadWord(PLC_timer), &period, &next)) return false;
    Clock::time_point after = Clock::now();
    if (after - before > 1ms) continue;  // preempted in between: read again
    grid->earliest = before + std::chrono::nanoseconds(next);
    grid->latest = after + std::chrono::nanoseconds(next);
    return true;
  }
  return false;
}

TEST_F(Cycle, OverrunIsFollowedByOneImmediateCycleThenThePeriod) {
  // 50 ms period. One cycle is held until 5 ms after a grid point G that lies at least five
  // periods ahead, so that the expiries before G pass while it runs. Then exactly one cycle
  // follows at once (before G + 1 period, the point it would wait for otherwise), and the next
  // ones keep to the grid: G + 1 and G + 2 periods at the earliest (catch-up cycles would come
  // sooner). The grid is read from the kernel's schedule, so every bound below but the
  // "at once" one is a lower bound that a late thread cannot break; that one has 45 ms.
  constexpr auto kPeriod = 50ms;
  runtime::storeWord(common_ticktime__, uint64_t(50000000));
  ASSERT_EQ(startPLC(0, nullptr), 0);
  ASSERT_TRUE(recorder.waitFor(1));
  Grid grid;
  ASSERT_TRUE(readGrid(&grid));
  // The first grid point at least five periods from now.
  const Clock::time_point now = Clock::now();
  int periods = 0;
  while (grid.earliest + periods * kPeriod < now + 5 * kPeriod) ++periods;
  const Clock::time_point gEarliest = grid.earliest + periods * kPeriod;
  const Clock::time_point stallEnd = grid.latest + periods * kPeriod + 5ms;
  recorder.stallUntilNs = stallEnd.time_since_epoch().count();
  int64_t stalled = -1;
  for (auto deadline = Clock::now() + 10s; stalled < 0 && Clock::now() < deadline;)
    if ((stalled = recorder.stalledSample.load()) < 0) std::this_thread::sleep_for(1ms);
  ASSERT_GE(stalled, 0) << "no cycle took the stall";
  // The held cycle, the immediate one and two on the grid.
  ASSERT_TRUE(recorder.waitFor(size_t(stalled) + 4, 10s));
  stopPLC();
  std::vector<Sample> s = recorder.copy();

  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const Sample& held = s[size_t(stalled)];
  const Sample& immediate = s[size_t(stalled) + 1];
  const Sample& regular = s[size_t(stalled) + 2];
  const Sample& following = s[size_t(stalled) + 3];
  // The premise: the held cycle spanned at least two expiries (a late cycle thread could
  // have reached it too close to G).
  ASSERT_LE(held.end, gEarliest - 2 * kPeriod + 1ms)
      << "the held cycle began only " << ms(gEarliest - held.end) << " ms before G";
  // Times in ms after G (its earliest estimate).
  auto at = [&](const Sample& x) { return ms(x.end - gEarliest); };
  const double period = ms(kPeriod);
  EXPECT_GE(immediate.end, stallEnd);
  EXPECT_LT(at(immediate), period) << "the pending expiry starts a cycle at once; it came "
                                   << ms(immediate.end - stallEnd) << " ms after the stall";
  EXPECT_GE(at(regular), period) << "a catch-up cycle ran " << ms(regular.end - immediate.end)
                                 << " ms after the immediate one";
  EXPECT_GE(at(following), 2 * period) << "the regular period resumes";
  EXPECT_EQ(immediate.tick, held.tick + 1);
  EXPECT_EQ(regular.tick, held.tick + 2);
  EXPECT_EQ(following.tick, held.tick + 3);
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

TEST_F(Cycle, PublicationWakesAHostAsleepInGetDebugDataPastItsWatch) {
  // GetDebugData watches the signal before it sleeps; a host that called it long before the
  // next publication (here: tracing off) is asleep in the kernel, and the publication that
  // follows must still wake it.
  suspendDebug(1);
  ASSERT_EQ(startPLC(0, nullptr), 0);
  struct Got {
    int result;
    uint32_t tick, size;
  };
  auto host = std::async(std::launch::async, [] {
    Got got{-1, 0, 0};
    void* buffer = nullptr;
    got.result = GetDebugData(&got.tick, &got.size, &buffer);
    return got;
  });
  void* gate = runtime::loadWord(debug_wait_sem);
  bool asleep = false;
  for (auto deadline = Clock::now() + 10s; !asleep && Clock::now() < deadline;
       std::this_thread::sleep_for(200us))
    asleep = platform::testing::semaphoreSleepers(gate) == 1;
  ASSERT_TRUE(asleep) << "the host never went to sleep on the data-ready signal";
  const uint32_t tickBefore = runtime::loadWord(__tick);
  EXPECT_EQ(host.wait_for(0s), std::future_status::timeout) << "returned with tracing off";
  resumeDebug();
  ASSERT_EQ(host.wait_for(10s), std::future_status::ready) << "the publication did not wake the host";
  const Got got = host.get();
  EXPECT_EQ(got.result, 0);
  EXPECT_GT(got.tick, tickBefore) << "woken by a publication of a later cycle";
  EXPECT_EQ(FreeDebugData(), 1) << "a published buffer was handed over";
  suspendDebug(1);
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
