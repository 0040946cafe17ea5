// An overrunning scan, made slow by the cycle probe of the runtime's test seams: the pending
// timer expiry releases exactly one cycle at once, the next cycle falls on the regular grid,
// and the module stays healthy (tracing, retain saves, stop). Generous bounds: shared machine.
// Threads: the test thread observes; the probe (and its stall) runs on the cycle thread.
#include <gtest/gtest.h>

#include <memory>

#include "application/config0.h"
#include "debugger/plc_debugger.h"
#include "runtime/gates.h"
#include "runtime/plc_main.h"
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

TEST_P(Overrun, OneImmediateCycleThenTheRegularPeriod) {
  const double periods = GetParam();
  ASSERT_EQ(startPLC(0, nullptr), 0);
  ASSERT_TRUE(recorder->waitFor(3, 5s));
  recorder->stallNextCycle(static_cast<int64_t>(periods * kPeriodNs));
  ASSERT_TRUE(recorder->waitFor(recorder->count() + 8,
                                std::chrono::milliseconds(static_cast<int>(periods * 100) + 5000)));
  const int64_t r = recorder->stalledRecord();
  ASSERT_GE(r, 0);
  const auto ends = recorder->ends(static_cast<uint32_t>(r), static_cast<uint32_t>(r) + 7);
  ASSERT_EQ(ends.size(), 7u);
  auto gapMs = [&](int i) { return (ends[i + 1] - ends[i]) / 1e6; };
  const double phaseMs = (periods - static_cast<int>(periods)) * kPeriodNs / 1e6;

  EXPECT_LT(gapMs(0), 50.0) << "the cycle after the overrun waited";
  // The grid point after the stall's end, not a second catch-up cycle.
  EXPECT_GT(gapMs(1), (100.0 - phaseMs) * 0.5) << "a catch-up cycle followed the immediate one";
  EXPECT_LT(gapMs(1), 100.0 - phaseMs + 60.0);
  for (int i = 2; i < 6; ++i) {
    EXPECT_GT(gapMs(i), 50.0) << i;
    EXPECT_LT(gapMs(i), 200.0) << i;
  }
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
