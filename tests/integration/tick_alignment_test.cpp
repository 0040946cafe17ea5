// Tick alignment on the running module, loaded with dlopen as a host does: a host thread
// reports a periodic outside event through align_tick and the cycles lock to the chosen phase;
// hostile argument sequences never stop the cycle. Bounds are generous (a noisy machine).
// Threads: the test thread starts and stops the runtime; a second thread plays the event source.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "iec/iec_types.h"
#include "tests/support/eventually.h"
#include "tests/support/kernel_timer.h"
#include "tests/support/module_loader.h"
#include "tests/support/runtime_api.h"
#include "tests/support/scratch_dir.h"

namespace orvante::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMs = 1'000'000;

class TickAlignment : public ::testing::Test {
 protected:
  void TearDown() override { api.stopPLC(); }

  ScratchDir scratch;

  int64_t nowNs() const {
    IEC_TIME t;
    api.PLC_GetTime(&t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }

  IEC_TIME cycleStamp() const {
    return IEC_TIME{RuntimeApi::read(&api.currentTime->tv_sec),
                    RuntimeApi::read(&api.currentTime->tv_nsec)};
  }

  // How far the running cycle has progressed, on the module's own clock: the clock minus the
  // cycle's start stamp, taken only when the stamp and the cycle number stay the same around
  // the clock reading. Empty when no steady reading came within a few attempts.
  std::optional<int64_t> cyclePhase() const {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const uint32_t tick = api.currentTick();
      const IEC_TIME before = cycleStamp();
      const int64_t now = nowNs();
      const IEC_TIME after = cycleStamp();
      if (before.tv_sec == after.tv_sec && before.tv_nsec == after.tv_nsec &&
          tick == api.currentTick())
        return now - (static_cast<int64_t>(after.tv_sec) * 1'000'000'000 + after.tv_nsec);
    }
    return std::nullopt;
  }

  // The start stamp of the running cycle on the module's clock (ns), read whole: the same
  // stamp and cycle number on both sides. Empty when no steady reading came within a few
  // attempts.
  std::optional<int64_t> steadyCycleStamp() const {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const uint32_t tick = api.currentTick();
      const IEC_TIME before = cycleStamp();
      const IEC_TIME after = cycleStamp();
      if (before.tv_sec == after.tv_sec && before.tv_nsec == after.tv_nsec &&
          tick == api.currentTick())
        return static_cast<int64_t>(after.tv_sec) * 1'000'000'000 + after.tv_nsec;
    }
    return std::nullopt;
  }

  static int64_t median(std::vector<int64_t> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  }

  ModuleLoader module;
  RuntimeApi api{module};
  void (*align_tick)(int) = module.fn<void(int)>("align_tick");
};

// Sync events every 100 ms, first placed about 2 ms after a grid point of the cycle timer (where
// they would stay without alignment), then aligned to 50 %: they must end up near the middle of a cycle. Five
// 20 ms cycles fit a sync period; a measurement a little under 100 ms gives four cycles of
// about 25 ms instead. Either way the middle lies between 10 and 12.5 ms; the millisecond
// clock and the whole-millisecond timer period let the settled phase trail by up to one
// millisecond per cycle.
TEST_F(TickAlignment, SyncEventsEveryHundredMillisecondsKeepTheCyclesAtTheChosenPhase) {
  ASSERT_EQ(RuntimeApi::read(api.common_ticktime), 20'000'000u);
  ASSERT_EQ(api.startPLC(0, nullptr), 0);
  ASSERT_TRUE(api.waitForTickChange(api.currentTick(), kEventually)) << "the cycles run";
  // A grid point of the cycle timer from the kernel's schedule (the calibration events leave
  // it alone); the first event 2 ms after a grid point, at least a period from now.
  const std::optional<KernelSchedule> timer = kernelTimerSchedule();
  ASSERT_TRUE(timer);
  ASSERT_EQ(timer->period, 20ms);
  const Clock::time_point grid = timer->readFrom + timer->next;
  Clock::time_point start = grid + 2ms;
  while (start < Clock::now() + 20ms) start += 20ms;

  constexpr int kCalibrationEvents = 8;
  constexpr int kAlignedEvents = 32;
  // Before alignment: where each event fell in the original grid (the event thread may wake
  // late). Aligned: the phase of each event on the module's clock, as align_tick sees it.
  std::vector<int64_t> before_alignment;
  std::vector<int64_t> aligned;
  const uint32_t first_tick = api.currentTick();
  std::thread source([&] {
    // Calibration: at least kCalibrationEvents, and on until the sync period they measure (on
    // the module's clock, read just before each call as align_tick reads it) is within 1.5 ms
    // of the true 100 ms. A loaded machine wakes this thread late now and then; a late first
    // event makes the measured period short and the settled phase trail, by more than the
    // bounds below allow once it is tens of milliseconds late. Bounded: 64 events at most.
    int k = 0;
    int64_t firstAt = 0;
    for (int n = 0;; ++n, ++k) {
      std::this_thread::sleep_until(start + k * 100ms);
      const Clock::time_point woke = Clock::now();
      const int64_t at = nowNs();
      align_tick(-1);
      before_alignment.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(woke - grid).count() %
                                 (20 * kMs));
      if (n == 0) firstAt = at;
      const int64_t measured = n > 0 ? (at - firstAt) / n : 0;
      if ((n + 1 >= kCalibrationEvents && std::llabs(measured - 100 * kMs) <= 3 * kMs / 2) ||
          n + 1 >= 64) {
        ++k;
        break;
      }
    }
    for (int a = 0; a < kAlignedEvents; ++a, ++k) {
      std::this_thread::sleep_until(start + k * 100ms);
      const std::optional<int64_t> phase = cyclePhase();
      align_tick(50);
      if (phase) aligned.push_back(*phase);
    }
  });
  source.join();
  const uint32_t cycles = api.currentTick() - first_tick;

  ASSERT_GE(aligned.size(), 24u);
  // The loop settles within a few events; a late wake-up of either thread disturbs one event
  // and the few after it, which the median of the last 15 does not see.
  const std::vector<int64_t> settled(aligned.end() - 15, aligned.end());
  const int64_t settled_phase = median(settled);
  std::string seen;
  for (int64_t p : before_alignment) seen += std::to_string(p / kMs) + " ";
  seen += "| ";
  for (int64_t p : aligned) seen += std::to_string(p / kMs) + " ";
  SCOPED_TRACE("phases (ms), unaligned in the original grid | aligned: " + seen);
  EXPECT_GE(settled_phase, 7 * kMs);
  EXPECT_LE(settled_phase, 20 * kMs);
  // The cycle kept running at about its period: the kernel holds a period of five or four
  // cycles per sync period (whole milliseconds), and cycles went on. The last event armed
  // ticktime + (FreqCorr + phase - shift) / Nticks, with the phase that event saw: a late wake-up
  // of either thread can put it at the very start of a cycle (phase 0). With five cycles,
  // FreqCorr of 0 and the shift half a cycle, that is 20 ms - 10 ms / 5; four cycles give more.
  const std::optional<KernelSchedule> aligned_timer = kernelTimerSchedule();
  ASSERT_TRUE(aligned_timer);
  EXPECT_GE(aligned_timer->period, 20ms - 10ms / 5);
  EXPECT_LE(aligned_timer->period, 27ms);
  EXPECT_GT(cycles, 0u);
}

// A calibration made while the runtime is stopped counts: the first sync event after the start
// ends it and re-arms the timer with the period the calibration measured. Calibration events
// 110 ms apart give Tsync = Nticks x 20 ms + FreqCorr with Nticks 5 and FreqCorr about 10 ms;
// with phase_percent 0 the arithmetic arms ticktime + (FreqCorr + phase) / Nticks (above 20 ms,
// where an ignored event would leave the start's 20 ms). The test brackets each module clock
// reading by its own readings just before and after the call, and so Tsync and the phase, and
// asserts the kernel's whole-millisecond period within what those brackets allow.
TEST_F(TickAlignment, CalibrationWhileStoppedSetsTheFirstSyncEventsPeriodAfterTheStart) {
  const int64_t ticktime = static_cast<int64_t>(RuntimeApi::read(api.common_ticktime));
  ASSERT_EQ(ticktime, 20 * kMs);
  align_tick(0);  // ends any calibration an earlier case left, without a timer to re-arm
  constexpr int kCalibrationEvents = 4;
  const Clock::time_point first = Clock::now() + 5ms;
  int64_t first_before = 0, first_after = 0;
  for (int k = 0; k < kCalibrationEvents; ++k) {
    std::this_thread::sleep_until(first + k * 110ms);
    const int64_t before = nowNs();
    align_tick(-1);
    if (k == 0) {
      first_before = before;
      first_after = nowNs();
    }
  }
  ASSERT_EQ(api.startPLC(0, nullptr), 0);
  ASSERT_TRUE(api.waitForTickChange(api.currentTick(), 2s));
  std::this_thread::sleep_until(first + kCalibrationEvents * 110ms);
  const std::optional<int64_t> stamp_before = steadyCycleStamp();
  const int64_t sync_before = nowNs();
  align_tick(0);
  const int64_t sync_after = nowNs();
  const std::optional<int64_t> stamp_after = steadyCycleStamp();
  ASSERT_TRUE(stamp_before && stamp_after) << "no steady reading of the cycle's start stamp";
  const std::optional<KernelSchedule> timer = kernelTimerSchedule();
  ASSERT_TRUE(timer);

  // The period the module arms for a Tsync and a phase, as the arithmetic gives it for
  // phase_percent 0 and Nticks of 2 or more.
  const auto armed = [&](int64_t tsync, int64_t phase) {
    const int64_t nticks = tsync / ticktime;
    return ticktime + (tsync % ticktime + phase) / nticks;
  };
  const int64_t tsync_low = (sync_before - first_after) / kCalibrationEvents;
  const int64_t tsync_high = (sync_after - first_before) / kCalibrationEvents;
  const int64_t phase_low = sync_before - *stamp_after;
  const int64_t phase_high = sync_after - *stamp_before;
  SCOPED_TRACE("Tsync in [" + std::to_string(tsync_low) + ", " + std::to_string(tsync_high) +
               "] ns, phase in [" + std::to_string(phase_low) + ", " + std::to_string(phase_high) + "] ns");
  ASSERT_GE(tsync_low, 2 * ticktime);
  // Within one Nticks the period grows with Tsync and with the phase; a bracket across a
  // multiple of the cycle period takes both sides of the step.
  int64_t low = armed(tsync_low, phase_low), high = armed(tsync_high, phase_high);
  for (int64_t m = (tsync_low / ticktime + 1) * ticktime; m <= tsync_high; m += ticktime) {
    low = std::min(low, armed(m, phase_low));
    high = std::max(high, armed(m - 1, phase_high));
  }
  EXPECT_GE(timer->period.count(), low / kMs * kMs);
  EXPECT_LE(timer->period.count(), high / kMs * kMs);
}

// Calibrations within one clock step (no measurable period), absurd percentages, events before
// any cycle ran: the cycle keeps running at its period throughout, and the timer's period stays
// within what the alignment can ask for. Every reference period the arithmetic works with is
// below two cycle periods (a sync period of whole cycles spread over them, or the smallest
// multiple of a faster sync period above one cycle), and a percentage >= 0 only shortens the
// period, so an event that re-arms asks for less than two cycle periods plus the phase it saw.
// How long the sleeps below last (a loaded machine wakes late) decides the phases and sync
// periods, so the bound is taken from the phases measured around each event.
TEST_F(TickAlignment, HostileEventSequencesNeverStopTheCycle) {
  // Before the start: no timer exists yet, no cycle stamp; nothing may break the start.
  align_tick(-1);
  align_tick(50);
  align_tick(INT_MAX);
  ASSERT_EQ(api.startPLC(0, nullptr), 0);
  ASSERT_TRUE(api.waitForTickChange(api.currentTick(), 2s));
  const int64_t ticktime = static_cast<int64_t>(RuntimeApi::read(api.common_ticktime));

  // The largest phase any sync event can have seen: the clock after the call minus the start
  // stamp of the cycle that ran before it (a later cycle's stamp only makes the phase smaller).
  int64_t largest_phase = 0;
  bool stamps_steady = true;
  std::thread source([&] {
    const auto sync = [&](int percent) {
      const std::optional<int64_t> stamp = steadyCycleStamp();
      align_tick(percent);
      if (!stamp) {
        stamps_steady = false;
        return;
      }
      largest_phase = std::max(largest_phase, nowNs() - *stamp);
    };
    const int percents[] = {INT_MAX, 0, 100, 101, 9999, INT_MAX - 1, 50};
    for (int round = 0; round < 7; ++round) {
      align_tick(INT_MIN);  // calibrate ...
      sync(percents[round]);  // ... and end it within the same millisecond (Tsync 0)
      sync(percents[round]);
      // A real calibration of 15 ms, then extreme percentages on it.
      align_tick(-1);
      std::this_thread::sleep_for(15ms);
      sync(percents[round]);
      std::this_thread::sleep_for(7ms);
      sync(percents[(round + 3) % 7]);
    }
  });
  source.join();

  // Whatever the last alignment set, the timer repeats within its bound and the cycle still
  // runs.
  ASSERT_TRUE(stamps_steady) << "no steady reading of the cycle's start stamp";
  const std::optional<KernelSchedule> timer = kernelTimerSchedule();
  ASSERT_TRUE(timer);
  EXPECT_GE(timer->period, 1ms);
  EXPECT_LT(timer->period.count(), 2 * ticktime + largest_phase)
      << "largest phase seen " << largest_phase / kMs << " ms";
  const uint32_t from = api.currentTick();
  EXPECT_TRUE(eventually([&] { return api.currentTick() - from >= 5u; }))
      << "the cycle stopped";
}

}  // namespace
}  // namespace orvante::test
