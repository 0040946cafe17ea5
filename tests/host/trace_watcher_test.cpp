// The watcher keeps the module's registrations and its own buffer layout in step, reports
// only real changes, and keeps the clock forced across a release.
// Single-threaded: the test thread queues requests and plays the collecting thread; the
// module is a fake.
#include "host/trace/trace_watcher.h"

#include <gtest/gtest.h>

#include "fake_module.h"
#include "host/trace/live_values.h"

namespace host {
namespace {

using testing::FakeModule;

const char* kFile =
    "0,CLOCK_SECONDS,LWORD\n1,MANUAL_REQUEST,BOOL\n2,SUPPLY_OUT_1,BOOL\n3,RUNS_LEFT,INT\n4,BLINK_TIMER.NOW,TIME\n"
    "5,NAME,STRING\n";

struct Recorder : ChangeSink {
  void onChange(const Change& c) override { changes.push_back(c); }
  void onCycle(uint32_t tick, int64_t, int64_t) override { cycles.push_back(tick); }
  bool wantsCycles() const override { return true; }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Change& c : changes)
      out.push_back(c.variable->name + "=" + formatValue(c.variable->type, c.value) + (c.watched ? "" : " (host)"));
    return out;
  }
  std::vector<Change> changes;
  std::vector<uint32_t> cycles;
};

class TraceWatcherTest : public ::testing::Test {
 protected:
  TraceWatcherTest() : catalog(*VariableCatalog::parse(kFile, nullptr)), module(catalog), watcher(catalog, clock()) {
    watcher.addSink(&sink);
  }
  static PlantClock clock() { return PlantClock::startingAtDay(0, 8 * 3600, 1'000'000); }
  // One cycle: the collecting thread decodes the buffer, then applies what was queued.
  void cycle(uint32_t tick, int64_t utcMs = 1'000'000) {
    std::vector<uint8_t> buffer = module.publish();
    watcher.onBuffer(tick, buffer.data(), static_cast<uint32_t>(buffer.size()), utcMs);
    watcher.applyPending(module.api, true);
  }
  VariableCatalog catalog;
  FakeModule module;
  TraceWatcher watcher;
  Recorder sink;
};

TEST_F(TraceWatcherTest, RegistersBetweenBuffersAndReportsFirstValuesThenOnlyChanges) {
  watcher.watch({2, 3});
  cycle(1);  // nothing traced yet: the requests are applied after this buffer
  EXPECT_TRUE(sink.changes.empty());
  EXPECT_TRUE(module.traced(2) && module.traced(3) && module.traced(4));  // 4: the cycle-time carrier
  EXPECT_EQ(module.brackets, 1);
  cycle(2);
  // The cycle-time carrier changes every scan and is reported only when watched.
  EXPECT_EQ(sink.texts(), (std::vector<std::string>{"SUPPLY_OUT_1=FALSE", "RUNS_LEFT=0"}));
  sink.changes.clear();
  cycle(3);
  EXPECT_TRUE(sink.changes.empty());
  module.write(3, valueOfInteger(IecType::INT, 3));
  cycle(4);
  EXPECT_EQ(sink.texts(), std::vector<std::string>{"RUNS_LEFT=3"});
  EXPECT_EQ(sink.changes[0].tick, 4u);
  EXPECT_EQ(sink.cycles.back(), 4u);
  EXPECT_EQ(watcher.mismatchedBuffers(), 0u);
}

TEST_F(TraceWatcherTest, LiveValuesSeeEveryBufferEvenWithoutNews) {
  LiveValues live;
  watcher.addSink(&live);
  watcher.watch({2});
  cycle(1);
  cycle(2);
  module.write(4, valueOfTime(TimeValue{2'000, 20'000'000}));
  cycle(3);  // only the cycle time moved on: no change for the sinks, but a new buffer
  const LiveValues::Snapshot s = live.snapshot();
  EXPECT_EQ(s.version, 3u);
  EXPECT_EQ(s.tick, 3u);
  EXPECT_EQ(s.plantMs, clock().plantMs(2'000'020));
  EXPECT_EQ(integerOf(IecType::BOOL, s.values.at(2)), 0);
}

TEST_F(TraceWatcherTest, CycleTimeComesFromTheCarrierAndNeverRunsBackwards) {
  watcher.watch({2});
  cycle(1);
  module.write(4, valueOfTime(TimeValue{2'000, 20'000'000}));
  cycle(2, 5);
  ASSERT_FALSE(sink.changes.empty());
  EXPECT_EQ(sink.changes[0].utcMs, 2'000'020);
  // 08:00:00 at 1 000 000 ms, so 1 000 020 ms later it is 08:16:40.020.
  EXPECT_EQ(formatTimeOfDayMs(sink.changes[0].plantMs), "08:16:40.020");
  module.write(4, valueOfTime(TimeValue{1'000, 0}));
  module.write(2, valueOfInteger(IecType::BOOL, 1));
  cycle(3);
  EXPECT_EQ(sink.changes.back().utcMs, 2'000'020);
}

TEST_F(TraceWatcherTest, ForceTracesTheVariableAndTheProgramCannotOverwriteIt) {
  watcher.force(1, valueOfInteger(IecType::BOOL, 1));
  cycle(1);
  EXPECT_TRUE(module.forced(1));
  module.write(1, valueOfInteger(IecType::BOOL, 0));
  cycle(2);
  EXPECT_EQ(watcher.forced().count(1), 1u);
  // Traced, but not watched: reported for the host's sinks only.
  ASSERT_FALSE(sink.changes.empty());
  EXPECT_EQ(sink.texts()[0], "MANUAL_REQUEST=TRUE (host)");
}

TEST_F(TraceWatcherTest, ReleaseKeepsTheClockAndTheWatchedVariables) {
  watcher.watch({2});
  watcher.feedClock(32'401);
  watcher.force(1, valueOfInteger(IecType::BOOL, 1));
  cycle(1);
  module.calls.clear();
  watcher.release();
  cycle(2);
  EXPECT_FALSE(module.forced(1));
  EXPECT_TRUE(module.forced(0));
  EXPECT_EQ(integerOf(IecType::LWORD, module.cells[0]), 32'401);
  EXPECT_TRUE(module.traced(2));
  EXPECT_TRUE(module.traced(4));
  EXPECT_EQ(module.calls.front(), "reset");
  EXPECT_TRUE(watcher.forced().empty());
  // The buffers after the release still match the layout.
  cycle(3);
  cycle(4);
  EXPECT_EQ(watcher.mismatchedBuffers(), 0u);
}

TEST_F(TraceWatcherTest, ReleasingSomeForcesKeepsTheOthersWithTheirValues) {
  watcher.feedClock(32'401);
  watcher.force(1, valueOfInteger(IecType::BOOL, 1));
  watcher.force(3, valueOfInteger(IecType::INT, -7));
  cycle(1);
  watcher.release({1});
  cycle(2);
  EXPECT_FALSE(module.forced(1));
  ASSERT_TRUE(module.forced(3));
  EXPECT_EQ(integerOf(IecType::INT, module.cells[3]), -7);
  EXPECT_TRUE(module.forced(0));
  EXPECT_EQ(watcher.forced().size(), 1u);
  EXPECT_EQ(watcher.forced().count(3), 1u);
  // A later release of all still withdraws the one that stayed.
  watcher.release();
  cycle(3);
  EXPECT_FALSE(module.forced(3));
  EXPECT_TRUE(module.forced(0));
  cycle(4);
  EXPECT_EQ(watcher.mismatchedBuffers(), 0u);
}

TEST_F(TraceWatcherTest, GetIsAnsweredByTheNextBuffer) {
  auto future = watcher.get(5);
  module.cells[5] = *parseValue(IecType::STRING, "'pump'").value;
  cycle(1);
  EXPECT_NE(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  cycle(2);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(future.get(), "'pump'");
}

TEST_F(TraceWatcherTest, PendingGetEndsEmptyWhenTheRunEnds) {
  auto queued = watcher.get(3);
  watcher.finish();
  EXPECT_EQ(queued.get(), std::nullopt);
}

TEST_F(TraceWatcherTest, BufferOfAnotherLayoutIsCountedAndSkipped) {
  watcher.watch({3});
  cycle(1);
  const uint8_t wrong[] = {1};
  watcher.onBuffer(2, wrong, sizeof wrong, 0);
  EXPECT_EQ(watcher.mismatchedBuffers(), 1u);
  EXPECT_TRUE(sink.changes.empty());
}

TEST_F(TraceWatcherTest, NewlyWatchedVariableReportsItsValueAgain) {
  watcher.trace(3);
  cycle(1);
  cycle(2);
  sink.changes.clear();
  watcher.watch({3});
  cycle(3);
  cycle(4);
  ASSERT_EQ(sink.texts(), std::vector<std::string>{"RUNS_LEFT=0"});
  EXPECT_TRUE(sink.changes[0].watched);
}

}  // namespace
}  // namespace host
