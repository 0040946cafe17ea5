// An overrunning scan, made slow by the cycle probe of the runtime's test seams: the pending
// timer expiry releases exactly one cycle at once, the next cycle falls on the regular grid,
// and the module stays healthy (tracing, retain saves, stop). Cycles are judged against the
// kernel's schedule of the timer, so a loaded machine delays them without failing the test.
// Threads: the test thread observes; the probe (and its stall) runs on the cycle thread.
#include <gtest/gtest.h>

#include <memory>

#include "application/config0.h"
#include "debugger/plc_debugger.h"
#include "runtime/gates.h"
#include "platform/testing.h"
#include "runtime/plc_main.h"
#include "runtime/shared_word.h"
#include "tests/reliability/reliability_support.h"

namespace reliability {
namespace {

constexpr int64_t kPeriodNs = 100'000'000;  // long enough to tell "at once" from "on the grid"

class Overrun : public ::testing::TestWithParam<double> {
 protected:
  void SetUp() override {
    PLC_ID = kPlcId;
    common_ticktime__ = kPeriodNs;
  }
  void TearDown() override {
    stopPLC();
    suspendDebug(1);
    common_ticktime__ = 20'000'000;
    PLC_ID = nullptr;
  }
  StateDir dir;
  std::unique_ptr<CycleRecorder> recorder = std::make_unique<CycleRecorder>();
};

// One grid point of the running cycle timer, read from the kernel: it lies in
// [earliest, latest] (steady-clock ns), the two clock readings around the read.
struct GridPoint {
  int64_t earliest = 0, latest = 0;
};

bool readGrid(GridPoint* g) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t period = 0, next = 0;
    const int64_t before = nowNs();
    if (!platform::testing::timerSchedule(runtime::loadWord(PLC_timer), &period, &next))
      return false;
    const int64_t after = nowNs();
    if (period != uint64_t(kPeriodNs)) return false;
    if (after - before > 1'000'000) continue;  // preempted in between: read again
    g->earliest = before + int64_t(next);
    g->latest = after + int64_t(next);
    return true;
  }
  return false;
}

TEST_P(Overrun, OneImmediateCycleThenTheRegularPeriod) {
  // The stall ends `periods` periods after the first grid point G that follows the request,
  // so it spans at least one expiry whichever cycle takes it. Every cycle is judged against
  // the kernel's grid: the ones after the immediate cycle come no earlier than their grid
  // points, which a late thread cannot break. Only "at once" needs a bound: the immediate
  // cycle ends before the next grid point, the rest of a period after the stall's end.
  const double periods = GetParam();
  ASSERT_EQ(startPLC(0, nullptr), 0);
  ASSERT_TRUE(recorder->waitFor(3, 5s));
  GridPoint grid;
  ASSERT_TRUE(readGrid(&grid));
  const int64_t now = nowNs();
  int64_t k = 0;
  while (grid.earliest + k * kPeriodNs <= now) ++k;
  const int64_t stallEnd = grid.latest + k * kPeriodNs + static_cast<int64_t>(periods * kPeriodNs);
  recorder->stallNextCycleUntil(stallEnd);
  ASSERT_TRUE(recorder->waitFor(recorder->count() + 8,
                                std::chrono::milliseconds(static_cast<int>(periods * 100) + 20000)));
  const int64_t r = recorder->stalledRecord();
  ASSERT_GE(r, 0);
  const auto ends = recorder->ends(static_cast<uint32_t>(r), static_cast<uint32_t>(r) + 7);
  ASSERT_EQ(ends.size(), 7u);
  ASSERT_GE(ends[0], stallEnd);
  // The premise: the held cycle's probe began at least a period before the stall's end.
  ASSERT_LE(recorder->entryOf(static_cast<uint32_t>(r)), stallEnd - kPeriodNs)
      << "the stalled cycle came too late to span an expiry";
  // The first grid point after the stall's end, at its earliest.
  int64_t j = 0;
  while (grid.latest + j * kPeriodNs <= stallEnd) ++j;
  const int64_t nextGrid = grid.earliest + j * kPeriodNs;
  auto ms = [](int64_t ns) { return ns / 1e6; };

  EXPECT_LT(ends[1], nextGrid) << "the cycle after the overrun waited for the grid; it ended "
                               << ms(ends[1] - stallEnd) << " ms after the stall";
  for (int i = 2; i < 7; ++i)
    EXPECT_GE(ends[i], nextGrid + (i - 2) * kPeriodNs)
        << "cycle " << i << " after the stalled one came " << ms(nextGrid + (i - 2) * kPeriodNs - ends[i])
        << " ms before its grid point: a catch-up cycle";
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(recorder->tickOf(static_cast<uint32_t>(r + i + 1)), recorder->tickOf(static_cast<uint32_t>(r)) + i + 1);

  // Healthy afterwards: a trace is published, the stop saves a complete retain file.
  suspendDebug(0);
  resumeDebug();
  uint32_t tick = 0, size = 0;
  void* buffer = nullptr;
  ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
  EXPECT_GT(tick, recorder->tickOf(static_cast<uint32_t>(r)));
  FreeDebugData();
  stopPLC();
  EXPECT_TRUE(completeFile("retain_buffer_file").has_value());
}

INSTANTIATE_TEST_SUITE_P(Periods, Overrun, ::testing::Values(1.5, 4.25, 10.5),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return "Stall" + std::to_string(static_cast<int>(info.param * 100)) +
                                  "PercentOfAPeriod";
                         });

}  // namespace
}  // namespace reliability
