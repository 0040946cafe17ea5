// Scenarios of the water-supply program on the configuration simulator: the schedule, start-up
// and arming, slot boundaries, midnight, the time of day, manual mode, blinking and the lamps,
// forced intermediates, and a whole simulated day. Times are scan numbers on the virtual
// clock: scan n runs n cycle periods (20 ms) after start, so one second is 50 scans.
// Single-threaded: the simulator runs every scan on the test thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "application/program_simulator.h"

namespace {

using orvante::ProgramSimulator;

constexpr uint64_t kScansPerSecond = 50;
constexpr uint64_t hms(uint64_t h, uint64_t m, uint64_t s) { return h * 3600 + m * 60 + s; }

// With the clock following from `base`, the first scan whose CLOCK_SECONDS reads `clock`.
constexpr uint64_t firstScanAt(uint64_t base, uint64_t clock) {
  return (clock - base) * kScansPerSecond;
}

// The schedule as the program's slot table gives it: time of day and run length in seconds.
struct SlotRow {
  uint64_t time;
  uint64_t runSeconds;
};
constexpr SlotRow kSlotTable[9] = {
    {hms(8, 0, 0), 60},   {hms(9, 0, 0), 60},   {hms(10, 0, 0), 240},
    {hms(11, 0, 0), 120}, {hms(12, 0, 0), 60},  {hms(13, 0, 0), 300},
    {hms(14, 0, 0), 120}, {hms(15, 0, 0), 240}, {hms(16, 0, 0), 60},
};

// A BOOL's TRUE stretch: first scan TRUE, first scan FALSE again (0 while still TRUE).
struct Interval {
  uint64_t on;
  uint64_t off;
  bool operator==(const Interval&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Interval& i) {
  return os << "[" << i.on << ", " << i.off << ")";
}

std::vector<Interval> intervalsOf(const ProgramSimulator& sim, std::string_view name) {
  std::vector<Interval> out;
  for (const auto& c : sim.changesOf(name)) {
    if (c.value != 0 && (out.empty() || out.back().off != 0)) out.push_back({c.scan, 0});
    else if (c.value == 0 && !out.empty() && out.back().off == 0) out.back().off = c.scan;
  }
  return out;
}

// The three runs of one supply cycle that starts at scan `s` with runs of `d` seconds: each run
// lasts d plus one scan; the second starts 1200 s and one scan after the first, the third
// 1200 s and two scans after the second.
struct CycleRuns {
  Interval out1, out2, out3;
};
CycleRuns cycleRuns(uint64_t s, uint64_t d) {
  const uint64_t runScans = d * kScansPerSecond + 1;
  const uint64_t second = s + 1200 * kScansPerSecond + 1;
  const uint64_t third = second + 1200 * kScansPerSecond + 2;
  return {{s, s + runScans}, {second, second + runScans}, {third, third + runScans}};
}

class Scenario : public ::testing::Test {
 protected:
  // The instance is module state: withdraw whatever an earlier case in this process forced.
  void SetUp() override { sim.releaseAll(); }

  void watchOutputs() {
    for (const char* name : {"SUPPLY_OUT_1", "SUPPLY_OUT_2", "SUPPLY_OUT_3"}) sim.watch(name);
  }
  // Starts with the clock following from `base` and runs until the schedule is armed.
  void startArmedAt(uint64_t base) {
    sim.start();
    sim.followClock(base);
    sim.runSeconds(302);
    ASSERT_TRUE(sim.isOn("AUTO_ARMED"));
  }
  void runUntilScan(uint64_t scan) {
    while (sim.scans() < scan) sim.scan();
  }

  ProgramSimulator sim;
};

TEST_F(Scenario, ScheduledCycleMakesThreeRunsAndReturnsToIdle) {
  const uint64_t base = hms(8, 30, 0);
  watchOutputs();
  for (const char* name : {"SUPPLY_CYCLE", "CYCLE_END", "RUNS_LEFT", "SUPPLY_RUN"}) sim.watch(name);
  sim.start();
  sim.followClock(base);

  const uint64_t s = firstScanAt(base, hms(9, 0, 1));  // slot 2, 60 s runs
  const CycleRuns runs = cycleRuns(s, 60);
  runUntilScan(runs.out3.off + 500);

  EXPECT_EQ(intervalsOf(sim, "SUPPLY_OUT_1"), std::vector<Interval>{runs.out1});
  EXPECT_EQ(intervalsOf(sim, "SUPPLY_OUT_2"), std::vector<Interval>{runs.out2});
  EXPECT_EQ(intervalsOf(sim, "SUPPLY_OUT_3"), std::vector<Interval>{runs.out3});
  EXPECT_EQ(intervalsOf(sim, "SUPPLY_RUN"),
            (std::vector<Interval>{runs.out1, runs.out2, runs.out3}));
  // The cycle ends in the scan in which the third run ends; SUPPLY_CYCLE clears one scan later.
  EXPECT_EQ(intervalsOf(sim, "CYCLE_END"),
            (std::vector<Interval>{{1, 2}, {runs.out3.off, runs.out3.off + 1}}));
  EXPECT_EQ(intervalsOf(sim, "SUPPLY_CYCLE"), (std::vector<Interval>{{s, runs.out3.off + 1}}));

  std::vector<std::pair<uint64_t, uint64_t>> runsLeft;
  for (const auto& c : sim.changesOf("RUNS_LEFT")) runsLeft.emplace_back(c.scan, c.value);
  EXPECT_EQ(runsLeft, (std::vector<std::pair<uint64_t, uint64_t>>{
                          {s, 3}, {runs.out1.off, 2}, {runs.out2.off, 1}, {runs.out3.off, 0}}));
  // Idle again: nothing pending.
  EXPECT_TRUE(sim.isOn("CYCLE_DONE"));
  EXPECT_FALSE(sim.isOn("PAUSE"));
  EXPECT_FALSE(sim.isOn("REARM_PENDING"));
  EXPECT_EQ(sim.get<DWORD>("RUN_DURATION"), 60u);
}

TEST_F(Scenario, StartAt1259EnablesAt1304SkipsSlot6AndStartsAt140001) {
  const uint64_t base = hms(12, 59, 0);
  watchOutputs();
  for (const char* name : {"AUTO_MODE", "AUTO_ARMED", "RUN_DURATION", "SLOT_6_PASSED", "SUPPLY_CYCLE"})
    sim.watch(name);
  sim.start();
  sim.followClock(base);

  const uint64_t enabled = 1 + 300 * kScansPerSecond;  // the timer started in scan 1
  runUntilScan(enabled);
  EXPECT_EQ(sim.get<LWORD>("CLOCK_SECONDS"), hms(13, 4, 0));
  EXPECT_EQ(intervalsOf(sim, "AUTO_MODE"), (std::vector<Interval>{{enabled, 0}}));
  // Every slot up to 13:00 passes at once; RUN_DURATION takes the last one's length.
  for (int k = 1; k <= 9; ++k)
    EXPECT_EQ(sim.isOn("SLOT_" + std::to_string(k) + "_PASSED"), k <= 6) << "slot " << k;
  EXPECT_EQ(sim.changesOf("SLOT_6_PASSED").at(0).scan, enabled);
  EXPECT_EQ(sim.get<DWORD>("RUN_DURATION"), 300u);
  EXPECT_EQ(sim.changesOf("RUN_DURATION").at(0).scan, enabled);
  EXPECT_FALSE(sim.isOn("SLOT_START"));
  EXPECT_FALSE(sim.isOn("SUPPLY_CYCLE"));

  const uint64_t s = firstScanAt(base, hms(14, 0, 1));
  const CycleRuns runs = cycleRuns(s, 120);
  runUntilScan(runs.out1.off + 10);
  EXPECT_EQ(intervalsOf(sim, "AUTO_ARMED"),
            (std::vector<Interval>{{enabled + 1 * kScansPerSecond, 0}}));
  EXPECT_EQ(intervalsOf(sim, "SUPPLY_CYCLE"), (std::vector<Interval>{{s, 0}}));
  EXPECT_EQ(intervalsOf(sim, "SUPPLY_OUT_1"), std::vector<Interval>{runs.out1});
  EXPECT_TRUE(sim.changesOf("SUPPLY_OUT_2").empty());
  EXPECT_EQ(sim.get<DWORD>("RUN_DURATION"), 120u);
}

TEST_F(Scenario, ArmingFollowsTheStartupTimerNotAutoMode) {
  // AUTO_MODE forced TRUE enables the comparisons at once, but arming waits for the start-up
  // timer's own output: slots passed before that start no cycle.
  sim.watch("AUTO_ARMED");
  sim.watch("SUPPLY_CYCLE");
  sim.start();
  sim.force("AUTO_MODE", BOOL{IEC_TRUE});
  sim.setClockSeconds(hms(9, 0, 1));
  sim.runSeconds(400);
  EXPECT_TRUE(sim.isOn("SLOT_2_PASSED"));
  EXPECT_EQ(intervalsOf(sim, "AUTO_ARMED"),
            (std::vector<Interval>{{1 + 301 * kScansPerSecond, 0}}));
  EXPECT_TRUE(sim.changesOf("SUPPLY_CYCLE").empty());
}

TEST_F(Scenario, SlotPassingDuringACycleOnlyChangesTheRunLength) {
  const uint64_t base = hms(9, 30, 0);
  watchOutputs();
  sim.watch("SUPPLY_CYCLE");
  startArmedAt(base);
  const uint64_t s = firstScanAt(base, hms(10, 0, 1));  // slot 3: 240 s runs
  runUntilScan(s + 10);
  ASSERT_TRUE(sim.isOn("SUPPLY_OUT_1"));
  sim.followClock(hms(11, 0, 0));  // slot 4 (120 s) passes 1 s into the jump, mid-run
  const uint64_t slot4 = sim.scans() + kScansPerSecond;
  sim.run(kScansPerSecond);
  ASSERT_EQ(sim.scans(), slot4);
  EXPECT_TRUE(sim.isOn("SLOT_4_PASSED"));
  EXPECT_TRUE(sim.isOn("SLOT_START"));
  EXPECT_EQ(sim.get<DWORD>("RUN_DURATION"), 120u);
  const CycleRuns runs = cycleRuns(s, 120);  // the running timer takes the new preset too
  runUntilScan(runs.out3.off + 10);
  EXPECT_EQ(intervalsOf(sim, "SUPPLY_CYCLE"), (std::vector<Interval>{{s, runs.out3.off + 1}}));
  EXPECT_EQ(intervalsOf(sim, "SUPPLY_OUT_1"), std::vector<Interval>{runs.out1});
  EXPECT_EQ(intervalsOf(sim, "SUPPLY_OUT_2"), std::vector<Interval>{runs.out2});
  EXPECT_EQ(intervalsOf(sim, "SUPPLY_OUT_3"), std::vector<Interval>{runs.out3});
}

TEST_F(Scenario, ClockJumpingBackRepeatsASlot) {
  sim.watch("SUPPLY_CYCLE");
  startArmedAt(hms(7, 0, 0));
  sim.setClockSeconds(hms(8, 0, 1));
  sim.runSeconds(3000);  // slot 1's cycle, to its end
  ASSERT_EQ(intervalsOf(sim, "SUPPLY_CYCLE").size(), 1u);
  ASSERT_NE(intervalsOf(sim, "SUPPLY_CYCLE")[0].off, 0u);
  sim.setClockSeconds(hms(7, 59, 0));
  sim.scan();
  EXPECT_FALSE(sim.isOn("SLOT_1_PASSED"));
  sim.setClockSeconds(hms(8, 0, 1));
  sim.scan();
  EXPECT_TRUE(sim.isOn("SLOT_1_PASSED"));
  EXPECT_TRUE(sim.isOn("SUPPLY_OUT_1"));
  EXPECT_EQ(intervalsOf(sim, "SUPPLY_CYCLE").size(), 2u);
}

TEST_F(Scenario, RestoredEdgeMemoryHidesTheFirstScanEdge) {
  // A retained M restored TRUE: the counter's Q is TRUE again in the first scan, no edge.
  sim.watch("CYCLE_END");
  sim.start();
  sim.write("CYCLE_DONE_EDGE.M", BOOL{IEC_TRUE});
  sim.run(10);
  EXPECT_TRUE(sim.changesOf("CYCLE_END").empty());
  EXPECT_TRUE(sim.isOn("CYCLE_DONE"));
}

TEST_F(Scenario, AnyNonZeroByteReadsTrueAndCopiesAreWrittenAsOne) {
  sim.start();
  sim.setClockSeconds(hms(8, 0, 1));
  sim.force("STARTUP_TIMER.Q", BOOL{0x80});  // forced with a byte other than 1
  sim.run(2);
  EXPECT_EQ(sim.get<BOOL>("AUTO_MODE"), IEC_TRUE);
  EXPECT_EQ(sim.get<BOOL>("ARM_TIMER.IN"), IEC_TRUE);
  EXPECT_EQ(sim.get<BOOL>("STATUS_LAMP"), IEC_TRUE);
  EXPECT_EQ(sim.get<BOOL>("SLOT_1_PASSED"), IEC_TRUE);  // the comparisons are enabled
}

TEST_F(Scenario, SlotPassesOneSecondAfterItsTime) {
  for (int k = 1; k <= 9; ++k) {
    SCOPED_TRACE("slot " + std::to_string(k));
    const std::string passed = "SLOT_" + std::to_string(k) + "_PASSED";
    const SlotRow& slot = kSlotTable[k - 1];
    // Armed with the clock standing at the slot's time: the earlier slots passed at enabling.
    sim.start();
    sim.setClockSeconds(slot.time);
    sim.runSeconds(302);
    ASSERT_TRUE(sim.isOn("AUTO_ARMED"));
    for (int j = 1; j <= 9; ++j)
      EXPECT_EQ(sim.isOn("SLOT_" + std::to_string(j) + "_PASSED"), j < k) << "slot " << j;
    EXPECT_FALSE(sim.isOn("SUPPLY_CYCLE"));

    sim.setClockSeconds(slot.time + 1);
    sim.scan();
    EXPECT_TRUE(sim.isOn(passed));
    EXPECT_TRUE(sim.isOn("SLOT_START"));
    EXPECT_TRUE(sim.isOn("SUPPLY_CYCLE"));
    EXPECT_TRUE(sim.isOn("SUPPLY_OUT_1"));
    EXPECT_EQ(sim.get<DWORD>("RUN_DURATION"), slot.runSeconds);
  }
}

TEST_F(Scenario, MidnightClearsEverySlotAndTheScheduleRunsAgain) {
  const uint64_t base = hms(23, 50, 0);
  startArmedAt(base);
  for (int k = 1; k <= 9; ++k) EXPECT_TRUE(sim.isOn("SLOT_" + std::to_string(k) + "_PASSED"));
  EXPECT_FALSE(sim.isOn("SUPPLY_CYCLE"));  // passed before arming: no cycle

  for (int k = 1; k <= 9; ++k) sim.watch("SLOT_" + std::to_string(k) + "_PASSED");
  watchOutputs();
  const uint64_t midnight = firstScanAt(base, hms(24, 0, 0));
  const uint64_t s = firstScanAt(base, hms(24, 0, 0) + hms(8, 0, 1));
  runUntilScan(s + 10);
  for (int k = 1; k <= 9; ++k) {
    const auto changes = sim.changesOf("SLOT_" + std::to_string(k) + "_PASSED");
    ASSERT_FALSE(changes.empty()) << "slot " << k;
    EXPECT_EQ(changes.front().scan, midnight) << "slot " << k;
    EXPECT_EQ(changes.front().value, 0u) << "slot " << k;
  }
  EXPECT_EQ(sim.get<DWORD>("SECONDS_OF_DAY"), hms(8, 0, 1));
  EXPECT_EQ(intervalsOf(sim, "SUPPLY_OUT_1"), (std::vector<Interval>{{s, 0}}));
  EXPECT_TRUE(sim.isOn("SUPPLY_CYCLE"));
}

TEST_F(Scenario, TimeOfDayOfLargeAndNegativeCounts) {
  struct Case {
    uint64_t clock;
    int32_t dtSeconds;
    DWORD secondsOfDay;
    WORD word;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {86'399, 86'399, 86'399, 20'863},
      {86'400, 86'400, 0, 0},
      {1'700'000'000, 1'700'000'000, 80'000, 14'464},
      {2'147'483'647, 2'147'483'647, 11'647, 11'647},
      {0xFFFF'FFFFull, -1, 86'399, 20'863},                 // -1 as a signed count
      {0x1'0000'0005ull, 5, 5, 5},                          // the high 32 bits are ignored
      {0x8000'0000ull, -2'147'483'647 - 1, 74'752, 9'216},  // the most negative count
      {static_cast<uint32_t>(-86'400), -86'400, 0, 0},
      {static_cast<uint32_t>(-86'401), -86'401, 86'399, 20'863},
  };
  sim.start();
  for (const auto& c : cases) {
    SCOPED_TRACE("CLOCK_SECONDS " + std::to_string(c.clock));
    sim.setClockSeconds(c.clock);
    sim.scan();
    EXPECT_EQ(sim.get<DT>("CLOCK_DT").tv_sec, c.dtSeconds);
    EXPECT_EQ(sim.get<DT>("CLOCK_DT").tv_nsec, 0);
    EXPECT_EQ(static_cast<DWORD>(sim.get<TOD>("CLOCK_TOD").tv_sec), c.secondsOfDay);
    EXPECT_EQ(sim.get<DWORD>("TOD_SECONDS"), c.secondsOfDay);
    EXPECT_EQ(sim.get<DWORD>("SECONDS_OF_DAY"), c.secondsOfDay);
    EXPECT_EQ(sim.get<WORD>("TOD_SECONDS_WORD"), c.word);
    EXPECT_EQ(sim.get<WORD>("SECONDS_OF_DAY_WORD"), c.word);
  }
}

TEST_F(Scenario, NoClockNoCycle) {
  // While the host has not set CLOCK_SECONDS, the time of day stays 0: no slot ever passes.
  watchOutputs();
  sim.start();
  sim.runSeconds(400);
  EXPECT_TRUE(sim.isOn("AUTO_ARMED"));
  EXPECT_EQ(sim.get<DWORD>("SECONDS_OF_DAY"), 0u);
  EXPECT_TRUE(sim.changes().empty());
}

TEST_F(Scenario, FirstScanAfterInitialisationPulsesCycleEndOnly) {
  watchOutputs();
  for (const char* name : {"CYCLE_END", "CYCLE_DONE", "SUPPLY_CYCLE", "SUPPLY_RUN", "MANUAL_MODE",
                           "RUN_DURATION", "RUNS_LEFT"})
    sim.watch(name);
  sim.start();
  sim.run(100);
  EXPECT_EQ(intervalsOf(sim, "CYCLE_END"), (std::vector<Interval>{{1, 2}}));
  EXPECT_EQ(intervalsOf(sim, "CYCLE_DONE"), (std::vector<Interval>{{1, 0}}));
  for (const char* name : {"SUPPLY_OUT_1", "SUPPLY_OUT_2", "SUPPLY_OUT_3", "SUPPLY_CYCLE",
                           "SUPPLY_RUN", "MANUAL_MODE", "RUN_DURATION", "RUNS_LEFT"})
    EXPECT_TRUE(sim.changesOf(name).empty()) << name;
}

TEST_F(Scenario, ManualRequestInTheFirstScanSelectsManualModeForGood) {
  watchOutputs();
  for (const char* name : {"MANUAL_MODE", "AUTO_MODE"}) sim.watch(name);
  sim.start();
  sim.setManualRequest(true);
  sim.scan();
  EXPECT_TRUE(sim.isOn("MANUAL_MODE"));
  EXPECT_TRUE(sim.isOn("MANUAL_START"));
  EXPECT_EQ(sim.get<DWORD>("RUN_DURATION"), 60u);
  sim.scan();
  EXPECT_FALSE(sim.isOn("STARTUP_TIMER.Q"));
  EXPECT_EQ(sim.get<SINT>("STARTUP_TIMER.PHASE"), 0);  // reset by IN FALSE
  sim.setClockSeconds(hms(9, 0, 1));  // a slot passing in manual mode starts nothing
  sim.runSeconds(600);                // the request stays on: one run only
  EXPECT_EQ(intervalsOf(sim, "SUPPLY_OUT_1"), (std::vector<Interval>{{1, 1 + 60 * kScansPerSecond + 1}}));
  EXPECT_TRUE(sim.changesOf("SUPPLY_OUT_2").empty());
  EXPECT_TRUE(sim.changesOf("SUPPLY_OUT_3").empty());
  EXPECT_TRUE(sim.changesOf("AUTO_MODE").empty());
  EXPECT_EQ(intervalsOf(sim, "MANUAL_MODE"), (std::vector<Interval>{{1, 0}}));
}

TEST_F(Scenario, ManualRunsStartAtEachRisingEdgeAndLastSixtySeconds) {
  watchOutputs();
  sim.watch("MANUAL_START");
  sim.start();
  sim.runSeconds(100);  // within the start-up delay
  const uint64_t first = sim.scans() + 1;
  sim.setManualRequest(true);
  sim.run(1);
  EXPECT_TRUE(sim.isOn("MANUAL_MODE"));
  sim.runSeconds(30);
  sim.setManualRequest(false);
  sim.runSeconds(10);
  const uint64_t during = sim.scans() + 1;  // a new edge 40 s into the run
  sim.setManualRequest(true);
  sim.runSeconds(100);
  sim.setManualRequest(false);
  sim.scan();
  const uint64_t second = sim.scans() + 1;
  sim.setManualRequest(true);
  sim.runSeconds(100);
  sim.runSeconds(300);  // well past the end of the start-up delay

  const uint64_t runScans = 60 * kScansPerSecond + 1;
  EXPECT_EQ(intervalsOf(sim, "SUPPLY_OUT_1"),
            (std::vector<Interval>{{first, first + runScans}, {second, second + runScans}}));
  EXPECT_EQ(intervalsOf(sim, "MANUAL_START"),
            (std::vector<Interval>{{first, first + 1}, {during, during + 1}, {second, second + 1}}));
  EXPECT_TRUE(sim.changesOf("SUPPLY_OUT_2").empty());
  EXPECT_TRUE(sim.changesOf("SUPPLY_OUT_3").empty());
  EXPECT_FALSE(sim.isOn("AUTO_MODE"));
}

TEST_F(Scenario, ManualRequestAfterAutoModeDoesNothing) {
  watchOutputs();
  for (const char* name : {"MANUAL_MODE", "MANUAL_START", "SUPPLY_RUN"}) sim.watch(name);
  startArmedAt(hms(6, 0, 0));
  sim.setManualRequest(true);
  sim.runSeconds(100);
  sim.setManualRequest(false);
  sim.runSeconds(1);
  sim.setManualRequest(true);
  sim.runSeconds(100);
  EXPECT_TRUE(sim.changes().empty());
  EXPECT_TRUE(sim.isOn("AUTO_MODE"));
}

TEST_F(Scenario, BlinkPulseEvery500MsPlusTwoScans) {
  for (const char* name : {"BLINK_PULSE", "BLINK", "STATUS_LAMP"}) sim.watch(name);
  sim.start();
  sim.runSeconds(10);
  const auto pulses = intervalsOf(sim, "BLINK_PULSE");
  ASSERT_GE(pulses.size(), 15u);
  const uint64_t period = 500 / 20 + 2;
  EXPECT_EQ(pulses[0].on, 1 + 500 / 20);  // timing started in scan 1
  for (std::size_t i = 0; i < pulses.size(); ++i) {
    EXPECT_EQ(pulses[i].on, pulses[0].on + i * period) << i;
    EXPECT_EQ(pulses[i].off, pulses[i].on + 1) << i;
  }
  // BLINK changes state at each pulse and at no other scan; during the start-up delay the
  // status lamp shows it.
  const auto blink = sim.changesOf("BLINK");
  ASSERT_EQ(blink.size(), pulses.size());
  for (std::size_t i = 0; i < blink.size(); ++i) {
    EXPECT_EQ(blink[i].scan, pulses[i].on) << i;
    EXPECT_EQ(blink[i].value, i % 2 == 0 ? 1u : 0u) << i;
  }
  EXPECT_EQ(intervalsOf(sim, "STATUS_LAMP"), intervalsOf(sim, "BLINK"));
}

TEST_F(Scenario, StatusLampSteadyInAutoModeAndFlashesInManualMode) {
  sim.watch("STATUS_LAMP");
  startArmedAt(hms(5, 0, 0));
  const uint64_t enabled = 1 + 300 * kScansPerSecond;
  const auto lamp = intervalsOf(sim, "STATUS_LAMP");
  ASSERT_FALSE(lamp.empty());
  EXPECT_EQ(lamp.back(), (Interval{lamp.back().on, 0}));  // on for good from enabling
  EXPECT_LE(lamp.back().on, enabled);
  EXPECT_GE(lamp.size(), 250u);  // blinking before: one flash per 1080 ms

  // Manual mode: only the one-scan pulses.
  sim.releaseAll();
  sim.watch("BLINK_PULSE");
  sim.start();
  sim.setManualRequest(true);
  sim.scan();
  sim.setManualRequest(false);
  sim.runSeconds(10);
  const auto flashes = intervalsOf(sim, "STATUS_LAMP");
  ASSERT_GE(flashes.size(), 15u);
  EXPECT_EQ(flashes, intervalsOf(sim, "BLINK_PULSE"));
}

TEST_F(Scenario, SupplyLampSteadyDuringRunsBlinkingDuringPausesOffWhenIdle) {
  const uint64_t base = hms(9, 30, 0);
  startArmedAt(base);
  const uint64_t s = firstScanAt(base, hms(10, 0, 1));  // slot 3: 240 s runs
  const CycleRuns runs = cycleRuns(s, 240);
  runUntilScan(s - 1);
  uint64_t lampChangesInPauses = 0;
  bool lastLamp = sim.isOn("SUPPLY_LAMP");
  EXPECT_FALSE(lastLamp);
  while (sim.scans() < runs.out3.off + 1000) {
    sim.scan();
    const uint64_t n = sim.scans();
    const bool lamp = sim.isOn("SUPPLY_LAMP");
    const bool inRun = (n >= runs.out1.on && n < runs.out1.off) ||
                       (n >= runs.out2.on && n < runs.out2.off) ||
                       (n >= runs.out3.on && n < runs.out3.off);
    if (inRun) {
      ASSERT_TRUE(lamp) << "scan " << n;
    } else if (n > runs.out3.off) {
      ASSERT_FALSE(lamp) << "scan " << n;
    } else if (n >= runs.out1.off && n < runs.out3.on) {
      ASSERT_EQ(lamp, sim.isOn("BLINK")) << "scan " << n;
      lampChangesInPauses += lamp != lastLamp;
    }
    lastLamp = lamp;
  }
  // About 2 × 956 s of pauses at one change per 540 ms.
  EXPECT_GT(lampChangesInPauses, 3000u);
}

TEST_F(Scenario, ForcedSlotComparisonIsNotEvaluated) {
  startArmedAt(hms(9, 30, 0));
  ASSERT_TRUE(sim.isOn("SLOT_3_GT_ENO"));
  // Leave the ENO FALSE without forcing it: only a call of the comparison would set it TRUE.
  sim.write("SLOT_3_GT_ENO", BOOL{IEC_FALSE});

  // Forced TRUE before its time: the slot passes at once and starts its cycle.
  sim.force("SLOT_3_GT_OUT", BOOL{IEC_TRUE});
  sim.scan();
  EXPECT_TRUE(sim.isOn("SLOT_3_PASSED"));
  EXPECT_TRUE(sim.isOn("SLOT_START"));
  EXPECT_TRUE(sim.isOn("SUPPLY_OUT_1"));
  EXPECT_EQ(sim.get<DWORD>("RUN_DURATION"), 240u);
  EXPECT_FALSE(sim.isOn("SLOT_3_GT_ENO"));

  // Forced FALSE: the slot's time passes and the slot does not.
  sim.force("SLOT_3_GT_OUT", BOOL{IEC_FALSE});
  sim.followClock(hms(10, 0, 0));
  sim.runSeconds(10);
  EXPECT_EQ(sim.get<DWORD>("SECONDS_OF_DAY"), hms(10, 0, 10));
  EXPECT_FALSE(sim.isOn("SLOT_3_PASSED"));
  EXPECT_FALSE(sim.isOn("SLOT_3_GT_ENO"));
  EXPECT_TRUE(sim.isOn("SLOT_2_GT_ENO"));  // the other slots' calls are made
  EXPECT_TRUE(sim.isOn("SLOT_2_PASSED"));
}

TEST_F(Scenario, ForcedManualMoveEnoCopiesTheMoveEveryScan) {
  const uint64_t base = hms(11, 30, 0);
  startArmedAt(base);
  ASSERT_EQ(sim.get<DWORD>("RUN_DURATION"), 120u);  // slot 4, passed at enabling
  sim.force("MANUAL_MOVE_ENO", BOOL{IEC_TRUE});
  sim.watch("RUN_DURATION");
  sim.scan();
  EXPECT_EQ(sim.get<DWORD>("RUN_DURATION"), 0u);
  EXPECT_EQ(sim.get<DWORD>("MANUAL_MOVE_OUT"), 0u);
  EXPECT_TRUE(sim.isOn("MANUAL_MOVE_ENO"));
  // The scan in which slot 5 passes: its move in step 10 overwrites the manual move's 0.
  const uint64_t s = firstScanAt(base, hms(12, 0, 1));
  runUntilScan(s + 2);
  const auto changes = sim.changesOf("RUN_DURATION");
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].value, 0u);
  EXPECT_EQ(changes[1].scan, s);
  EXPECT_EQ(changes[1].value, 60u);
  EXPECT_EQ(changes[2].scan, s + 1);
  EXPECT_EQ(changes[2].value, 0u);
}

TEST_F(Scenario, ForcedManualMoveEnoInManualModeGivesSixtyOnlyAtStarts) {
  sim.watch("RUN_DURATION");
  sim.start();
  sim.force("MANUAL_MOVE_ENO", BOOL{IEC_TRUE});
  sim.setManualRequest(true);
  sim.scan();
  EXPECT_EQ(sim.get<DWORD>("RUN_DURATION"), 60u);
  sim.scan();
  EXPECT_EQ(sim.get<DWORD>("RUN_DURATION"), 0u);
  const auto changes = sim.changesOf("RUN_DURATION");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].scan, 1u);
  EXPECT_EQ(changes[1].scan, 2u);
}

TEST_F(Scenario, ForcedOutputAndBlockInputHoldTheirValues) {
  const uint64_t base = hms(9, 54, 0);
  for (const char* name : {"SUPPLY_OUT_1", "SUPPLY_OUT_3", "SUPPLY_CYCLE"}) sim.watch(name);
  startArmedAt(base);
  sim.force("SUPPLY_OUT_2", BOOL{IEC_TRUE});
  sim.force("RUN_COUNTER.PV", INT{1});  // a block input: step 15's write is skipped too
  const uint64_t s = firstScanAt(base, hms(10, 0, 1));
  runUntilScan(s + 300 * kScansPerSecond);
  EXPECT_TRUE(sim.isOn("SUPPLY_OUT_2"));
  // A cycle of one run: the counter loaded the forced preset, so the run is the last one.
  const CycleRuns runs = cycleRuns(s, 240);
  EXPECT_TRUE(sim.changesOf("SUPPLY_OUT_1").empty());
  EXPECT_EQ(intervalsOf(sim, "SUPPLY_OUT_3"), std::vector<Interval>{runs.out1});
  EXPECT_EQ(intervalsOf(sim, "SUPPLY_CYCLE"), (std::vector<Interval>{{s, runs.out1.off + 1}}));
}

// The whole day: the three outputs' complete timeline, from the slot table.
TEST_F(Scenario, WholeDayTimelineFollowsTheSlotTable) {
  const uint64_t base = hms(23, 54, 0);  // armed at 23:59:01, with every slot passed
  watchOutputs();
  sim.start();
  sim.followClock(base);
  const uint64_t midnight = hms(24, 0, 0);
  const uint64_t end = firstScanAt(base, 2 * midnight);
  runUntilScan(end);

  std::vector<Interval> out1, out2, out3;
  for (const SlotRow& slot : kSlotTable) {
    const CycleRuns runs = cycleRuns(firstScanAt(base, midnight + slot.time + 1), slot.runSeconds);
    out1.push_back(runs.out1);
    out2.push_back(runs.out2);
    out3.push_back(runs.out3);
  }
  EXPECT_EQ(intervalsOf(sim, "SUPPLY_OUT_1"), out1);
  EXPECT_EQ(intervalsOf(sim, "SUPPLY_OUT_2"), out2);
  EXPECT_EQ(intervalsOf(sim, "SUPPLY_OUT_3"), out3);
  EXPECT_EQ(sim.changes().size(), 9u * 3 * 2);
}

}  // namespace
