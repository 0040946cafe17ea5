// The hand-over of split cells (TIME-like cells of the program on a 4-byte boundary) between
// forcing host threads and the cycle: a force made while a cycle can run waits for the start of
// the next cycle, or for the stop; a stop at any step of a force, and two forces of one cell
// while no cycle can run, leave one whole forced value in the cell (the forcing seam puts the
// other thread's move at each step).
// Threads: the test thread plays the controlling thread, the cycle and the host; one case adds
// a forcing host thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "application/res0.h"
#include "debugger/forcing_testing.h"
#include "debugger/plc_debugger.h"
#include "tests/iec/iec_test_util.h"

namespace {

class SplitCell : public ::testing::Test {
 protected:
  void SetUp() override {
    RES0__INSTANCE0 = ORVANTE{};
    ResetDebugVariables();
    for (uint32_t i = 0; i < DEBUG_VARIABLE_COUNT; ++i)
      if (dbgvardsc[i].cell == &RES0__INSTANCE0.STARTUP_TIMER.PT) index = i;
    ASSERT_FALSE(iec::wholeTimeAccess(cell()));
  }
  void TearDown() override {
    debugger::endCycles();
    ResetDebugVariables();
  }

  IEC_TIME* cell() { return &RES0__INSTANCE0.STARTUP_TIMER.PT.value; }
  IEC_TIME value() { return iec::load(*cell()); }
  void force(IEC_TIME v) { RegisterDebugVariable(index, &v); }

  uint32_t index = 0;
};

TEST_F(SplitCell, WhileCyclesCanRunTheForceWaitsForTheNextCycleStartAndNotForThePublishingStep) {
  const IEC_TIME before = value();
  debugger::beginCycles();
  force({5, 1});
  EXPECT_EQ(value(), before) << "written by a host thread while the cycle may read it";
  debugger::reapplyFreshForces();
  EXPECT_EQ(value(), before) << "applied after a scan";
  debugger::applySavedForces();
  EXPECT_EQ(value(), (IEC_TIME{5, 1}));
}

TEST_F(SplitCell, TheStopCopiesWhatNoCycleApplied) {
  debugger::beginCycles();
  force({6, 2});
  debugger::endCycles();
  EXPECT_EQ(value(), (IEC_TIME{6, 2}));
  // A force withdrawn before the stop leaves the cell alone.
  debugger::beginCycles();
  force({7, 3});
  ResetDebugVariables();
  debugger::endCycles();
  EXPECT_EQ(value(), (IEC_TIME{6, 2}));
}

// The stop made at each step of a force that found the cycles running: before the force marks
// its value (the stop finds nothing to copy), and after (the stop copies it). Either way the
// value is in the cell when the force returns.
using debugger::testing::SplitForceStep;
SplitForceStep g_stop_at;
bool g_stopped;

TEST_F(SplitCell, AStopAtAnyStepOfAForceLeavesTheValueInTheCell) {
  for (const SplitForceStep step : {SplitForceStep::SawCyclesRunning, SplitForceStep::MarkedFresh}) {
    SCOPED_TRACE(step == SplitForceStep::SawCyclesRunning ? "before the mark" : "after the mark");
    const IEC_TIME forced{step == SplitForceStep::SawCyclesRunning ? 8 : 9, 4};
    debugger::beginCycles();
    g_stop_at = step;
    g_stopped = false;
    debugger::testing::setSplitForceProbe([](SplitForceStep at) {
      if (at != g_stop_at || g_stopped) return;
      g_stopped = true;
      debugger::endCycles();
    });
    force(forced);
    debugger::testing::setSplitForceProbe(nullptr);
    ASSERT_TRUE(g_stopped);
    EXPECT_EQ(value(), forced);
  }
}

// The same race between real threads, for the sanitizers: the copies of the forcing thread and
// of the stop are ordered with the test thread's reads.
TEST_F(SplitCell, AForceRacingTheStopIsInTheCellOnceBothReturned) {
  for (int32_t round = 1; round <= 100; ++round) {
    debugger::beginCycles();
    std::atomic<bool> go{false};
    std::thread host([&] {
      while (!go.load()) std::this_thread::yield();
      force({round, round * 1000});
    });
    go = true;
    debugger::endCycles();
    host.join();
    ASSERT_EQ(value(), (IEC_TIME{round, round * 1000})) << "round " << round;
  }
}

// Two forces of one split cell while no cycle can run, the second made while the first has
// written one half of its value: the first copies again, and the cell ends with the second
// value whole, never the seconds of one and the nanoseconds of the other.
bool g_second_made;

TEST_F(SplitCell, ASecondForceBetweenTheHalvesOfTheFirstLeavesTheSecondWhole) {
  g_second_made = false;
  static uint32_t s_index;
  s_index = index;
  debugger::testing::setSplitForceProbe([](SplitForceStep at) {
    if (at != SplitForceStep::HalfCopied || g_second_made) return;
    g_second_made = true;
    IEC_TIME second{2, 0};
    RegisterDebugVariable(s_index, &second);
  });
  force({1, 500'000'000});
  debugger::testing::setSplitForceProbe(nullptr);
  ASSERT_TRUE(g_second_made);
  EXPECT_EQ(value(), (IEC_TIME{2, 0}));
}

}  // namespace
