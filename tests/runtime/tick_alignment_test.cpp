// Unit tests of the tick alignment arithmetic (orvante::alignment::onEvent): the worked
// calibration/alignment cases, the ignored events, the rejected measurements, the arithmetic
// for any percentage and phase with its guards, align_tick on a stopped runtime,
// and a closed loop against a simulated millisecond clock and cycle timer. Single-threaded.
#include "runtime/tick_alignment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/plc_main.h"
#include "runtime/shared_word.h"

#include <climits>
#include <ostream>
#include <string>
#include <cstdint>
#include <vector>

namespace {

using orvante::alignment::Decision;
using orvante::alignment::Event;
using orvante::alignment::kCalibrated;
using orvante::alignment::kIdle;
using orvante::alignment::onEvent;
using orvante::alignment::Outcome;
using orvante::alignment::State;

constexpr uint64_t kTick = 20'000'000;  // the configured 20 ms cycle
constexpr int64_t kMs = 1'000'000;

// A clock reading `ms` milliseconds after the epoch, as PLC_GetTime produces it.
IEC_TIME atMs(int64_t ms) {
  return IEC_TIME{static_cast<int32_t>(ms / 1000), static_cast<int32_t>((ms % 1000) * kMs)};
}

Decision calibrate(State& s, int64_t ms) {
  Event e;
  e.phase_percent = -1;
  e.now = atMs(ms);
  e.ticktime = kTick;
  return onEvent(s, e);
}

Decision sync(State& s, int percent, int64_t ms, int64_t cycle_start_ms, uint32_t tick,
              uint64_t ticktime = kTick) {
  Event e;
  e.phase_percent = percent;
  e.now = atMs(ms);
  e.cycle_start = atMs(cycle_start_ms);
  e.tick = tick;
  e.ticktime = ticktime;
  return onEvent(s, e);
}

// ---- the worked cases -------------------------------------------------------------------

struct WorkedCase {
  const char* name;
  std::vector<int64_t> calibration_ms;
  int percent;
  int64_t sync_ms;
  int64_t cycle_start_ms;
  int64_t Tsync, FreqCorr;
  int32_t Nticks;
  int64_t phase, next;
  uint64_t period;
};
void PrintTo(const WorkedCase& c, std::ostream* os) { *os << c.name; }

class WorkedCases : public ::testing::TestWithParam<WorkedCase> {};

TEST_P(WorkedCases, CalibrationAndFirstAlignmentGiveTheExpectedSchedule) {
  const WorkedCase& c = GetParam();
  State s;
  for (int64_t ms : c.calibration_ms)
    EXPECT_EQ(calibrate(s, ms).outcome, Outcome::Calibrating);
  EXPECT_EQ(s.calibration_count, static_cast<int32_t>(c.calibration_ms.size()) - 1);
  EXPECT_EQ(s.cal_begin.tv_sec, atMs(c.calibration_ms.front()).tv_sec);
  EXPECT_EQ(s.cal_begin.tv_nsec, atMs(c.calibration_ms.front()).tv_nsec);

  const Decision d = sync(s, c.percent, c.sync_ms, c.cycle_start_ms, 7);
  EXPECT_EQ(s.calibration_count, kCalibrated);
  EXPECT_EQ(s.Tsync, c.Tsync);
  EXPECT_EQ(s.Nticks, c.Nticks);
  EXPECT_EQ(s.FreqCorr, c.FreqCorr);
  ASSERT_EQ(d.outcome, Outcome::Armed);
  EXPECT_EQ(d.phase, c.phase);
  EXPECT_EQ(d.next, c.next);
  EXPECT_EQ(d.period, c.period);
}

INSTANTIATE_TEST_SUITE_P(
    Alignment, WorkedCases,
    ::testing::Values(
        // Sync every 100 ms: five cycles per sync period; the 4 ms phase is spread over them.
        WorkedCase{"FiveCyclesPerSync", {0, 100, 200}, 0, 300, 296,
                   100'000'000, 0, 5, 4'000'000, 16'800'000, 20'800'000},
        // Sync every 6 ms, faster than the cycle: 24 ms = four sync periods.
        WorkedCase{"SyncFasterThanCycle", {10'000, 10'006}, 50, 10'012, 10'011,
                   6'000'000, 4'000'000, 0, 1'000'000, 21'000'000, 22'000'000},
        // Sync every cycle: the event is put half a period into the cycle.
        WorkedCase{"OneCyclePerSync", {20'000}, 50, 20'020, 20'015,
                   20'000'000, 0, 1, 5'000'000, 10'000'000, 20'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Alignment, FastSyncReArmsOnlyOncePerCycle) {
  State s;
  calibrate(s, 10'000);
  calibrate(s, 10'006);
  ASSERT_EQ(sync(s, 50, 10'012, 10'011, 7).outcome, Outcome::Armed);
  EXPECT_EQ(s.last_tick, 7u);
  EXPECT_EQ(sync(s, 50, 10'018, 10'011, 7).outcome, Outcome::IgnoredSameCycle);
  // The next cycle (started at 10.033 s as armed) lets the next event through.
  const Decision d = sync(s, 50, 10'036, 10'033, 8);
  EXPECT_EQ(d.outcome, Outcome::Armed);
  EXPECT_EQ(d.phase, 3 * kMs);
  EXPECT_EQ(s.last_tick, 8u);
}

TEST(Alignment, PhaseZeroWithOneCyclePerSyncExpiresOnePeriodAfterTheEventWhateverThePhase) {
  // Within a period, beyond two, beyond the +-2.147 s of the phase count, and negative.
  for (int64_t phase_ms : {0, 1, 7, 13, 19, 20, 41, 100, 1'500, 3'000, 5'000'000, -4, -900}) {
    State s;
    calibrate(s, 5'000);
    const Decision d = sync(s, 0, 5'020, 5'020 - phase_ms, 3);
    ASSERT_EQ(d.outcome, Outcome::Armed) << phase_ms;
    EXPECT_EQ(d.next, static_cast<int64_t>(kTick)) << phase_ms;
    EXPECT_EQ(d.period, kTick) << phase_ms;
  }
}

TEST(Alignment, CalibratedStateAlignsEverySyncWithFiveCyclesPerSync) {
  State s;
  calibrate(s, 0);
  calibrate(s, 100);
  calibrate(s, 200);
  sync(s, 0, 300, 296, 15);
  // No once-per-cycle guard in this mode: two events in one cycle both re-arm.
  EXPECT_EQ(sync(s, 0, 400, 398, 20).outcome, Outcome::Armed);
  const Decision d = sync(s, 0, 401, 398, 20);
  EXPECT_EQ(d.outcome, Outcome::Armed);
  EXPECT_EQ(d.phase, 3 * kMs);
  EXPECT_EQ(s.calibration_count, kCalibrated);
}

// ---- events that change nothing ---------------------------------------------------------

TEST(Alignment, SyncBeforeAnyCalibrationChangesNothing) {
  State s;
  const Decision d = sync(s, 50, 1'000, 995, 4);
  EXPECT_EQ(d.outcome, Outcome::IgnoredIdle);
  EXPECT_EQ(s.calibration_count, kIdle);
  EXPECT_EQ(s.Tsync, 0);
  EXPECT_EQ(s.Nticks, 0);
  EXPECT_EQ(s.FreqCorr, 0);
  EXPECT_EQ(s.last_tick, 0u);
}

TEST(Alignment, CalibrationInTheCalibratedStateRestartsTheMeasurement) {
  State s;
  calibrate(s, 0);
  sync(s, 0, 100, 100, 5);  // Tsync 100 ms
  ASSERT_EQ(s.Tsync, 100 * kMs);

  // A calibration event at 1 s starts over: the 40 ms that follow are the only interval.
  EXPECT_EQ(calibrate(s, 1'000).outcome, Outcome::Calibrating);
  EXPECT_EQ(s.calibration_count, 0);
  EXPECT_EQ(s.cal_begin.tv_sec, 1);
  const Decision d = sync(s, 0, 1'040, 1'040, 52);
  EXPECT_EQ(d.outcome, Outcome::Armed);
  EXPECT_EQ(s.Tsync, 40 * kMs);
  EXPECT_EQ(s.Nticks, 2);
  EXPECT_EQ(s.FreqCorr, 0);
  EXPECT_EQ(s.calibration_count, kCalibrated);
}

// ---- measurements that cannot describe a sync period ---------------------------------

struct RejectedCase {
  const char* name;
  IEC_TIME cal_begin;
  IEC_TIME sync_at;
  uint64_t ticktime;
};
void PrintTo(const RejectedCase& c, std::ostream* os) { *os << c.name; }

class RejectedCalibrations : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(RejectedCalibrations, AreDroppedAndTheStateStaysIdleUntilTheNextCalibration) {
  const RejectedCase& c = GetParam();
  State s;
  // An earlier, good measurement must neither be used nor overwritten.
  calibrate(s, 0);
  sync(s, 0, 100, 100, 5);
  const State before = s;

  Event cal;
  cal.phase_percent = -1;
  cal.now = c.cal_begin;
  onEvent(s, cal);
  Event e;
  e.phase_percent = 0;
  e.now = c.sync_at;
  e.cycle_start = c.sync_at;
  e.tick = 9;
  e.ticktime = c.ticktime;
  EXPECT_EQ(onEvent(s, e).outcome, Outcome::CalibrationRejected);
  EXPECT_EQ(s.calibration_count, kIdle);
  EXPECT_EQ(s.Tsync, before.Tsync);
  EXPECT_EQ(s.Nticks, before.Nticks);
  EXPECT_EQ(s.FreqCorr, before.FreqCorr);

  // Idle: sync events do nothing until a new calibration succeeds.
  e.tick = 10;
  e.ticktime = kTick;
  EXPECT_EQ(onEvent(s, e).outcome, Outcome::IgnoredIdle);
  calibrate(s, 50'000);
  EXPECT_EQ(sync(s, 0, 50'100, 50'100, 11).outcome, Outcome::Armed);
  EXPECT_EQ(s.Tsync, 100 * kMs);
}

INSTANTIATE_TEST_SUITE_P(
    Alignment, RejectedCalibrations,
    ::testing::Values(
        // The whole calibration within one millisecond of the clock: Tsync 0.
        RejectedCase{"TsyncZero", atMs(7'000), atMs(7'000), kTick},
        // The clock was set back during the calibration.
        RejectedCase{"TsyncNegative", atMs(9'000), atMs(8'500), kTick},
        RejectedCase{"TsyncNegativeByYears", IEC_TIME{INT32_MAX, 999'000'000},
                     IEC_TIME{INT32_MIN, 0}, kTick},
        // The clock jumped forward by decades: more than 2^31 cycles per sync period.
        RejectedCase{"MoreThan2e31CyclesPerSync", IEC_TIME{INT32_MIN, 0},
                     IEC_TIME{INT32_MAX, 0}, kTick},
        // No cycle period to measure against.
        RejectedCase{"CyclePeriodZero", atMs(7'000), atMs(7'100), 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Alignment, CalibrationCounterAboutToOverflowRestartsTheCalibration) {
  State s;
  calibrate(s, 0);
  s.calibration_count = INT32_MAX;
  EXPECT_EQ(calibrate(s, 3'000).outcome, Outcome::Calibrating);
  EXPECT_EQ(s.calibration_count, 0);
  EXPECT_EQ(s.cal_begin.tv_sec, 3);
  sync(s, 0, 3'100, 3'100, 1);
  EXPECT_EQ(s.Tsync, 100 * kMs);
}

// ---- the guards of the alignment --------------------------------------------------------

TEST(Alignment, FastSyncGuardLetsTheFirstEventOfEachCycleThroughAcrossTheCounterWrap) {
  State s;
  calibrate(s, 10'000);
  calibrate(s, 10'006);
  ASSERT_EQ(sync(s, 50, 10'012, 10'011, UINT32_MAX).outcome, Outcome::Armed);
  EXPECT_EQ(s.last_tick, UINT32_MAX);
  // __tick has wrapped to 0, then counts on: each new cycle re-arms once.
  EXPECT_EQ(sync(s, 50, 10'036, 10'033, 0).outcome, Outcome::Armed);
  EXPECT_EQ(sync(s, 50, 10'042, 10'033, 0).outcome, Outcome::IgnoredSameCycle);
  EXPECT_EQ(sync(s, 50, 10'060, 10'055, 1).outcome, Outcome::Armed);
  // With a cycle counter modulus the numbers fall back from N-1 to 0 the same way.
  EXPECT_EQ(sync(s, 50, 10'084, 10'077, 4).outcome, Outcome::Armed);
  EXPECT_EQ(sync(s, 50, 10'108, 10'099, 0).outcome, Outcome::Armed);
}

// ---- any percentage, any phase: the arithmetic as it stands ----------------------------

// The three calibrations of the worked cases, each followed by one more sync event.
enum class Mode { OneCyclePerSync, FiveCyclesPerSync, SyncFasterThanCycle };

struct ArithmeticCase {
  const char* name;
  Mode mode;
  int percent;
  int64_t phase_ms;  // how far the cycle had progressed at the event
  int64_t phase;     // as the arithmetic counts it (signed 32-bit nanoseconds)
  int64_t next;
  uint64_t period;
};
void PrintTo(const ArithmeticCase& c, std::ostream* os) { *os << c.name; }

class Arithmetic : public ::testing::TestWithParam<ArithmeticCase> {};

TEST_P(Arithmetic, FollowsTheFormulasWithOnlyNegativeOrZeroResultsCorrected) {
  const ArithmeticCase& c = GetParam();
  State s;
  int64_t sync_ms = 0;
  switch (c.mode) {
    case Mode::OneCyclePerSync:  // Tsync 20 ms: Nticks 1, FreqCorr 0
      calibrate(s, 20'000);
      sync_ms = 20'020;
      break;
    case Mode::FiveCyclesPerSync:  // Tsync 100 ms: Nticks 5, FreqCorr 0
      for (int64_t ms : {0, 100, 200}) calibrate(s, ms);
      sync_ms = 300;
      break;
    case Mode::SyncFasterThanCycle:  // Tsync 6 ms: Nticks 0, FreqCorr 4 ms
      for (int64_t ms : {10'000, 10'006}) calibrate(s, ms);
      sync_ms = 10'012;
      break;
  }
  const Decision d = sync(s, c.percent, sync_ms, sync_ms - c.phase_ms, 7);
  ASSERT_EQ(d.outcome, Outcome::Armed);
  EXPECT_EQ(d.phase, c.phase);
  EXPECT_EQ(d.next, c.next);
  EXPECT_EQ(d.period, c.period);
}

constexpr int64_t k3s = 3'000'000'000LL - (1LL << 32);  // 3 s in a signed 32-bit count

INSTANTIATE_TEST_SUITE_P(
    Alignment, Arithmetic,
    ::testing::Values(
        // Percentages above 100: shift = percent x period / 100, as given.
        // corrected 20, shift 30: next 20 - 30 < 0 -> at once; period the corrected one.
        ArithmeticCase{"OneCycle150Percent", Mode::OneCyclePerSync, 150, 5, 5 * kMs, 0, 20 * kMs},
        // shift 30: adjusted 20 + (4 - 30) / 5 = 14.8, next 10.8.
        ArithmeticCase{"FiveCycles150Percent", Mode::FiveCyclesPerSync, 150, 4, 4 * kMs,
                       10'800'000, 14'800'000},
        // shift 50: adjusted 20 + (4 - 50) / 5 = 10.8, next 6.8.
        ArithmeticCase{"FiveCycles250Percent", Mode::FiveCyclesPerSync, 250, 4, 4 * kMs,
                       6'800'000, 10'800'000},
        // shift 120: adjusted 20 + (4 - 120) / 5 = -3.2: the corrected period, next at once.
        ArithmeticCase{"FiveCycles600PercentTurnsThePeriodNegative", Mode::FiveCyclesPerSync, 600,
                       4, 4 * kMs, 0, 20 * kMs},
        // shift 9 (of Tsync 6): adjusted 20 + 4 + 1 - 9 = 16, next 15.
        ArithmeticCase{"FastSync150Percent", Mode::SyncFasterThanCycle, 150, 1, 1 * kMs,
                       15 * kMs, 16 * kMs},
        // shift 60: adjusted 25 - 60 < 0: the reference 24, next at once.
        ArithmeticCase{"FastSync1000Percent", Mode::SyncFasterThanCycle, 1000, 1, 1 * kMs, 0,
                       24 * kMs},
        // Phases above two periods (the runtime lagging) are spread like any other.
        // shift 10: next 20 - 10 whatever the phase.
        ArithmeticCase{"OneCyclePhase45", Mode::OneCyclePerSync, 50, 45, 45 * kMs, 10 * kMs,
                       20 * kMs},
        // adjusted 20 + 45 / 5 = 29, next 29 - 45 < 0 -> at once.
        ArithmeticCase{"FiveCyclesPhase45", Mode::FiveCyclesPerSync, 0, 45, 45 * kMs, 0, 29 * kMs},
        ArithmeticCase{"FiveCyclesPhase100", Mode::FiveCyclesPerSync, 0, 100, 100 * kMs, 0,
                       40 * kMs},
        // adjusted 20 + 4 + 45 - 3 = 66, next 21.
        ArithmeticCase{"FastSyncPhase45", Mode::SyncFasterThanCycle, 50, 45, 45 * kMs, 21 * kMs,
                       66 * kMs},
        // A stamp 4 ms after the event (the clock set back): adjusted 20 - 4 / 5 = 19.2,
        // next 19.2 + 4.
        ArithmeticCase{"FiveCyclesNegativePhase", Mode::FiveCyclesPerSync, 0, -4, -4 * kMs,
                       23'200'000, 19'200'000},
        // 3 s wraps in 32 bits to -1.295 s: adjusted = 20 + phase / 5 < 0 gives the corrected
        // period; next = adjusted - phase.
        ArithmeticCase{"FiveCyclesPhaseOf3sWraps", Mode::FiveCyclesPerSync, 0, 3'000, k3s,
                       20 * kMs + k3s / 5 - k3s, 20 * kMs}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the percentage and the cycle's progress, the schedule stays positive and near the
// sync-derived period: the timer is never handed a negative (as unsigned: huge) period.
TEST(Alignment, EveryPercentAndPhaseGivesAFirstExpiryAndPeriodWithinBounds) {
  struct Mode {
    std::vector<int64_t> calibration_ms;
    int64_t sync_ms;
    int64_t reference;  // the sync period spread over whole cycles, or the cycle's multiple
  };
  const Mode modes[] = {
      {{20'000}, 20'020, 20 * kMs},
      {{0, 100, 200}, 300, 20 * kMs},
      {{0, 50}, 100, 25 * kMs},          // Tsync 50 ms: 2 cycles + 10 ms
      {{10'000, 10'006}, 10'012, 24 * kMs},
      {{10'000, 10'007}, 10'014, 21 * kMs},  // Tsync 7 ms: 21 ms is three sync periods
  };
  for (const Mode& m : modes) {
    for (int percent : {0, 1, 33, 50, 99, 100, 101, 255, INT32_MAX}) {
      for (int64_t phase_ms : {0, 1, 10, 19, 20, 25, 39, 40}) {
        State s;
        for (int64_t ms : m.calibration_ms) calibrate(s, ms);
        const Decision d = sync(s, percent, m.sync_ms, m.sync_ms - phase_ms, 3);
        ASSERT_EQ(d.outcome, Outcome::Armed) << percent << " " << phase_ms;
        EXPECT_GE(d.next, 0) << percent << " " << phase_ms;
        EXPECT_LE(d.next, m.reference) << percent << " " << phase_ms;
        EXPECT_GT(d.period, 0u) << percent << " " << phase_ms;
        EXPECT_LE(d.period, static_cast<uint64_t>(3 * m.reference)) << percent << " " << phase_ms;
      }
    }
  }
}

TEST(Alignment, CycleThatOverranItsPeriodGetsItsNextCycleAtOnce) {
  State s;
  calibrate(s, 0);
  calibrate(s, 100);
  calibrate(s, 200);
  // The cycle started 35 ms ago and still runs: the wanted first expiry lies in the past.
  const Decision d = sync(s, 0, 300, 265, 9);
  ASSERT_EQ(d.outcome, Outcome::Armed);
  EXPECT_EQ(d.next, 0);
  EXPECT_EQ(d.period, kTick + static_cast<uint64_t>(35 * kMs / 5));
}

TEST(Alignment, CyclePeriodChangedAfterCalibrationNeverArmsANonPositivePeriod) {
  State s;
  calibrate(s, 0);
  calibrate(s, 15);
  sync(s, 0, 30, 30, 1);  // Tsync 15 ms against 20 ms: FreqCorr 10 ms
  ASSERT_EQ(s.Nticks, 0);
  ASSERT_EQ(s.FreqCorr, 10 * kMs);
  // The host stored a 1 ms period before a restart; the old measurement is still in use.
  const Decision d = sync(s, 100, 40, 40, 2, 1 * kMs);
  ASSERT_EQ(d.outcome, Outcome::Armed);
  EXPECT_GT(d.period, 0u);
  EXPECT_LE(d.period, static_cast<uint64_t>(11 * kMs));
  EXPECT_GE(d.next, 0);

  EXPECT_EQ(sync(s, 0, 50, 50, 3, 0).outcome, Outcome::IgnoredPeriod);
  EXPECT_EQ(sync(s, 0, 50, 50, 3, UINT64_MAX).outcome, Outcome::IgnoredPeriod);
}

// ---- align_tick on a stopped runtime -------------------------------------------------

// Event sequences a host may report between runs: none prints or arms a timer, but each counts
// and measures as it would while the cycles run. Every case first reports a sync event, which
// ends a calibration an earlier case may have left; `calibration` is the state expected after
// the sequence, kIdle for "as before it" (sync events alone never begin a calibration).
struct StoppedCase {
  std::vector<int> events;
  int32_t calibration;
  bool measures;  // the sequence ends a calibration: a new Tsync of at least one event spacing
};
void PrintTo(const StoppedCase& c, std::ostream* os) {
  for (int e : c.events) *os << e << " ";
}

class WhileStopped : public ::testing::TestWithParam<StoppedCase> {};

TEST_P(WhileStopped, AlignTickCountsAndMeasuresQuietly) {
  ASSERT_EQ(runtime::loadWord(PLC_timer), nullptr) << "the runtime is not stopped";
  ::testing::internal::CaptureStdout();
  align_tick(0);
  const State before = orvante::alignment::testing::current();
  for (int percent : GetParam().events) {
    align_tick(percent);
    // Events a few clock steps apart, so that a counted calibration measures.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "");
  EXPECT_EQ(runtime::loadWord(PLC_timer), nullptr);
  const State after = orvante::alignment::testing::current();
  const int32_t expected = GetParam().calibration == kIdle ? before.calibration_count : GetParam().calibration;
  EXPECT_EQ(after.calibration_count, expected);
  if (GetParam().measures) {
    EXPECT_GE(after.Tsync, 2 * kMs);
  } else {
    EXPECT_EQ(after.Tsync, before.Tsync);
  }
}

INSTANTIATE_TEST_SUITE_P(Alignment, WhileStopped,
                         ::testing::Values(StoppedCase{{-1, -1, 0}, kCalibrated, true},
                                           StoppedCase{{-1, -1, -1, 50, 50, 150}, kCalibrated, true},
                                           StoppedCase{{0, 100, INT32_MAX}, kIdle, false},
                                           StoppedCase{{-1}, 0, false},
                                           StoppedCase{{-1, -1, -1}, 2, false}));

// ---- closed loop ------------------------------------------------------------------------
//
// A simulated runtime: a millisecond wall clock, an auto-reset periodic timer with 100-ns
// first expiries and whole-millisecond periods, a cycle that stamps its start, and sync events
// at a fixed period. The host calibrates with the first events and aligns with the rest.

class SimulatedRuntime {
 public:
  SimulatedRuntime(int64_t sync_period_ns, int64_t first_sync_offset_ns)
      : sync_period_(sync_period_ns), next_sync_(kEpoch + first_sync_offset_ns) {}

  // Runs until `count` sync events have been reported; returns, for each event reported with
  // a non-negative percentage, how far the last cycle start lay behind it (true time).
  std::vector<int64_t> run(int calibration_events, int count, int percent) {
    std::vector<int64_t> lags;
    for (int k = 0; k < count;) {
      if (next_expiry_ <= next_sync_) {
        cycle_start_ = clock(next_expiry_);
        last_cycle_ = next_expiry_;
        ++tick_;
        next_expiry_ += period_;
        continue;
      }
      const int64_t t = next_sync_;
      Event e;
      e.phase_percent = k < calibration_events ? -1 : percent;
      e.now = clock(t);
      e.cycle_start = cycle_start_;
      e.tick = tick_;
      e.ticktime = kTick;
      const Decision d = onEvent(state_, e);
      if (e.phase_percent >= 0) lags.push_back(t - last_cycle_);
      if (d.outcome == Outcome::Armed) {
        next_expiry_ = t + d.next / 100 * 100;
        const int64_t ms = static_cast<int64_t>(d.period) / kMs;
        period_ = (ms < 1 ? 1 : ms) * kMs;
      }
      next_sync_ += sync_period_;
      ++k;
    }
    return lags;
  }

  const State& state() const { return state_; }

 private:
  static constexpr int64_t kEpoch = 1'700'000'000LL * 1'000'000'000LL;
  static IEC_TIME clock(int64_t t) {
    const int64_t ms = t / kMs;
    return IEC_TIME{static_cast<int32_t>(ms / 1000), static_cast<int32_t>(ms % 1000 * kMs)};
  }

  State state_;
  int64_t sync_period_;
  int64_t next_sync_;
  int64_t next_expiry_ = kEpoch + static_cast<int64_t>(kTick);
  int64_t period_ = static_cast<int64_t>(kTick);
  int64_t last_cycle_ = kEpoch;
  IEC_TIME cycle_start_ = {0, 0};
  uint32_t tick_ = 0;
};

struct LoopCase {
  int64_t sync_period_ns;
  int percent;
};
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.sync_period_ns << " ns at " << c.percent << " %"; }

class ClosedLoop : public ::testing::TestWithParam<LoopCase> {};

// The sync events settle at the chosen position within the cycle, from any starting offset.
// Each cycle start is seen through a millisecond clock (up to 1 ms late) and the timer drops
// the sub-millisecond part of the period, so the settled position may lie up to one
// millisecond per cycle of the sync period behind the ideal one.
TEST_P(ClosedLoop, SyncEventsSettleAtTheChosenPhase) {
  const LoopCase& c = GetParam();
  for (int64_t offset_ms = 0; offset_ms < 20; offset_ms += 3) {
    SimulatedRuntime sim(c.sync_period_ns, offset_ms * kMs + 300'000);
    const std::vector<int64_t> lags = sim.run(6, 60, c.percent);
    const State& s = sim.state();
    ASSERT_EQ(s.calibration_count, kCalibrated);
    const int64_t cycle = static_cast<int64_t>(kTick) + s.FreqCorr / s.Nticks;
    const int64_t target = c.percent * cycle / 100;
    const int64_t tolerance = (s.Nticks + 1) * kMs;
    for (size_t i = lags.size() - 10; i < lags.size(); ++i) {
      EXPECT_GE(lags[i], target - kMs) << "offset " << offset_ms << " event " << i;
      EXPECT_LE(lags[i], target + tolerance) << "offset " << offset_ms << " event " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Alignment, ClosedLoop,
                         ::testing::Values(LoopCase{20 * kMs, 50}, LoopCase{20 * kMs, 10},
                                           LoopCase{100 * kMs, 50}, LoopCase{100 * kMs, 25},
                                           LoopCase{100'300'000, 40},
                                           // just short of five cycles: four longer ones
                                           LoopCase{99'700'000, 50}, LoopCase{60 * kMs, 30}),
                         [](const auto& info) {
                           return "Sync" + std::to_string(info.param.sync_period_ns / 1000) +
                                  "usAt" + std::to_string(info.param.percent) + "Percent";
                         });

// Sync faster than the cycle: each cycle is placed so that the first sync event after its
// start falls `percent` of a sync period into it.
TEST(Alignment, ClosedLoopWithFastSyncPutsTheEventAtThePercentOfTheSyncPeriod) {
  for (int percent : {0, 50, 80}) {
    for (int64_t offset_ms = 0; offset_ms < 20; offset_ms += 7) {
      SimulatedRuntime sim(6 * kMs, offset_ms * kMs + 200'000);
      const std::vector<int64_t> lags = sim.run(6, 200, percent);
      ASSERT_EQ(sim.state().Nticks, 0);
      // The lag of an event that is the first after a cycle start is the smallest of a run of
      // growing lags; look at the settled second half.
      int checked = 0;
      for (size_t i = lags.size() / 2; i + 1 < lags.size(); ++i) {
        if (lags[i] > lags[i - 1]) continue;
        EXPECT_GE(lags[i], percent * 6 * kMs / 100 - kMs) << percent << " " << offset_ms;
        EXPECT_LE(lags[i], percent * 6 * kMs / 100 + kMs) << percent << " " << offset_ms;
        ++checked;
      }
      EXPECT_GT(checked, 10);
    }
  }
}

}  // namespace
