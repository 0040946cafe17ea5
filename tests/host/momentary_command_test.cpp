// A press of a push-button input is a pulse that the host ends by itself: renewals keep it,
// their absence or a let-go ends it, and the end leaves the input FALSE with no force of it
// behind while the other forces stay. The test thread plays the collecting thread against a
// fake module and steps the pulses' clock; one case runs the ender thread and many pressers.
#include "host/trace/momentary_command.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_module.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using testing::FakeModule;

const char* kFile = "0,CLOCK_SECONDS,LWORD\n1,MANUAL_REQUEST,BOOL\n2,SUPPLY_OUT_1,BOOL\n3,RUNS_LEFT,INT\n";

class MomentaryTest : public ::testing::Test {
 protected:
  MomentaryTest()
      : catalog(*VariableCatalog::parse(kFile, nullptr)),
        module(catalog),
        watcher(catalog, PlantClock::startingAtDay(0, 8 * 3600, 0)),
        pulses(catalog, watcher, [this] { return now; }),
        request(*catalog.find("MANUAL_REQUEST")) {}
  // The host's side of a cycle: due pulses end, the watcher applies what was queued.
  void cycle(std::chrono::milliseconds step) {
    now += step;
    pulses.endDue();
    watcher.applyPending(module.api, true);
  }
  bool requestCell() const { return module.cells[request.index].bytes[0] != 0; }
  bool requestForced() const { return module.forced(request.index) || watcher.forced().count(request.index); }

  VariableCatalog catalog;
  FakeModule module;
  TraceWatcher watcher;
  MomentaryCommands::Clock::time_point now{std::chrono::hours(1)};
  MomentaryCommands pulses;
  const Variable& request;
};

TEST_F(MomentaryTest, RenewalsKeepThePulseAndItsEndReleasesOnlyThatForce) {
  Value runs;
  runs.bytes[0] = 7;
  watcher.force(catalog.find("RUNS_LEFT")->index, runs);
  EXPECT_TRUE(pulses.press(request, MomentaryCommands::kRenewalTimeout).held);
  cycle(20ms);
  EXPECT_TRUE(requestCell());
  EXPECT_TRUE(module.forced(request.index));
  // Renewals every 200 ms for three seconds: the pulse never ends in between.
  for (int i = 0; i < 15; ++i) {
    cycle(200ms);
    const MomentaryCommands::Pulse p = pulses.press(request, MomentaryCommands::kRenewalTimeout);
    ASSERT_TRUE(p.held) << "renewal " << i;
    EXPECT_EQ(p.left, MomentaryCommands::kRenewalTimeout);
    ASSERT_TRUE(requestCell()) << "renewal " << i;
  }
  // The renewals stop: the pulse ends one timeout after the last, not before.
  cycle(990ms);
  EXPECT_TRUE(pulses.pulse(request).held);
  EXPECT_TRUE(requestCell());
  cycle(20ms);
  EXPECT_FALSE(pulses.pulse(request).held);
  EXPECT_FALSE(requestCell());
  EXPECT_FALSE(requestForced());
  // The other force stays, with its value, in the module and in the list.
  const uint32_t runsLeft = catalog.find("RUNS_LEFT")->index;
  EXPECT_TRUE(module.forced(runsLeft));
  EXPECT_EQ(module.cells[runsLeft].bytes[0], 7);
  EXPECT_EQ(watcher.forced().size(), 1u);
  // The program writes nothing into its input: it stays FALSE, unforced.
  cycle(2000ms);
  EXPECT_FALSE(requestCell());
}

TEST_F(MomentaryTest, ALetGoEndsThePulseOnceItHasLastedTheShortestPulse) {
  struct Case {
    std::chrono::milliseconds heldFor;
    std::chrono::milliseconds endsAfterLetGo;
  };
  const Case cases[] = {
      {0ms, MomentaryCommands::kShortestPulse},  // a click: still long enough for many scans
      {100ms, MomentaryCommands::kShortestPulse - 100ms},
      {2000ms, 0ms},  // held (renewed) longer: ends at the let-go
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heldFor.count());
    pulses.press(request, MomentaryCommands::kRenewalTimeout);
    for (auto held = 0ms; held < c.heldFor; held += 100ms) {
      cycle(100ms);
      pulses.press(request, MomentaryCommands::kRenewalTimeout);
    }
    cycle(0ms);
    EXPECT_TRUE(requestCell());
    const MomentaryCommands::Pulse after = pulses.letGo(request);
    EXPECT_EQ(after.held, c.endsAfterLetGo > 0ms);
    EXPECT_EQ(after.left, c.endsAfterLetGo);
    if (c.endsAfterLetGo > 0ms) {
      cycle(c.endsAfterLetGo - 1ms);
      EXPECT_TRUE(requestCell());
      cycle(1ms);
    } else {
      cycle(0ms);
    }
    EXPECT_FALSE(requestCell());
    EXPECT_FALSE(requestForced());
    // A second let-go finds nothing to end.
    EXPECT_FALSE(pulses.letGo(request).held);
  }
}

TEST_F(MomentaryTest, OnlyPushButtonBoolsArePressableAndNothingElseIsForced) {
  EXPECT_EQ(pulses.pressable("manual_request"), &request);
  for (const char* name : {"SUPPLY_OUT_1", "RUNS_LEFT", "CLOCK_SECONDS", "NO_SUCH"}) {
    EXPECT_EQ(pulses.pressable(name), nullptr) << name;
    if (const Variable* v = catalog.find(name)) {
      EXPECT_FALSE(pulses.press(*v, 1s).held) << name;
    }
  }
  EXPECT_TRUE(watcher.forced().empty());
  // Lengths are clamped: a zero length is the shortest pulse, a day the longest.
  EXPECT_EQ(pulses.press(request, 0ms).left, MomentaryCommands::kShortestPulse);
  EXPECT_EQ(pulses.press(request, std::chrono::hours(24)).left, MomentaryCommands::kLongestPulse);
}

// The ender thread ends a pulse whose renewals stopped, on the real clock, while other threads
// press and let go; stop() ends what still runs and refuses later presses.
TEST(MomentaryThreads, TheEnderEndsAbandonedPulsesWhilePressersRaceAndStopLeavesNoForce) {
  VariableCatalog catalog = *VariableCatalog::parse(kFile, nullptr);
  TraceWatcher watcher(catalog, PlantClock::startingAtDay(0, 8 * 3600, 0));
  MomentaryCommands pulses(catalog, watcher);
  const Variable& request = *catalog.find("MANUAL_REQUEST");
  pulses.start();
  ASSERT_EQ(MomentaryCommands::running(), &pulses);
  std::vector<std::thread> pressers;
  for (int t = 0; t < 4; ++t) {
    pressers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if ((i + t) % 3 == 0) pulses.letGo(request);
        else pulses.press(request, MomentaryCommands::kShortestPulse);
        (void)pulses.pulse(request);
      }
    });
  }
  for (std::thread& p : pressers) p.join();
  // Nobody renews: the ender ends the pulse within its length (a bounded wait, no sleep).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (watcher.forced().count(request.index) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(pulses.pulse(request).held);
  EXPECT_EQ(watcher.forced().count(request.index), 0u);
  EXPECT_TRUE(pulses.press(request, 60s).held);
  pulses.stop();
  EXPECT_EQ(MomentaryCommands::running(), nullptr);
  EXPECT_EQ(watcher.forced().count(request.index), 0u);
  EXPECT_FALSE(pulses.press(request, 60s).held);
}

}  // namespace
}  // namespace host
