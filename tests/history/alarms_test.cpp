// Alarm states and the alarms that follow from the trace: the state machine operators know,
// a slot that passed without its run (raised at the slot's time plus the grace, not before),
// a run longer than its slot, a late cycle, and refused writes from one client.
// Single-threaded: the test thread plays the collecting and the command threads.
#include <gtest/gtest.h>

#include "host/history/alarm_monitor.h"
#include "host/history/plant_checks.h"

namespace host::history {
namespace {

struct Step {
  const char* action;  // raise, clear, ack
  AlarmState after;
  bool recorded;  // a state change was handed to the history
};

TEST(AlarmMonitor, FollowsTheOperatorsStates) {
  const std::vector<std::vector<Step>> cases = {
      {{"raise", AlarmState::ActiveUnacked, true}, {"ack", AlarmState::ActiveAcked, true}, {"clear", AlarmState::Normal, true}},
      {{"raise", AlarmState::ActiveUnacked, true}, {"clear", AlarmState::ClearedUnacked, true}, {"ack", AlarmState::Normal, true}},
      {{"raise", AlarmState::ActiveUnacked, true}, {"clear", AlarmState::ClearedUnacked, true},
       {"raise", AlarmState::ActiveUnacked, true}, {"raise", AlarmState::ActiveUnacked, false}},
      {{"ack", AlarmState::Normal, false}, {"clear", AlarmState::Normal, false}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    std::vector<AlarmRecord> records;
    AlarmMonitor alarms([&](const AlarmRecord& a) { records.push_back(a); }, [] { return std::pair<int64_t, int64_t>{7, 7}; });
    for (const Step& s : cases[c]) {
      const std::size_t before = records.size();
      const std::string action = s.action;
      if (action == "raise") alarms.raise("CYCLE_LATE", "detail", 100, 100);
      else if (action == "clear") alarms.clear("CYCLE_LATE", 200, 200);
      else alarms.acknowledge("CYCLE_LATE", "console");
      const auto list = alarms.list();
      auto it = std::find_if(list.begin(), list.end(), [](const AlarmRecord& a) { return a.name == "CYCLE_LATE"; });
      EXPECT_EQ(it->state, s.after) << "case " << c << " after " << action;
      EXPECT_EQ(records.size() > before, s.recorded) << "case " << c << " after " << action;
    }
  }
}

TEST(AlarmMonitor, AckAllAcknowledgesEveryAlarmAndNamesWho) {
  std::vector<AlarmRecord> records;
  AlarmMonitor alarms([&](const AlarmRecord& a) { records.push_back(a); }, [] { return std::pair<int64_t, int64_t>{9, 9}; });
  alarms.raise("MISSED_RUN", "", 1, 1);
  alarms.raise("RUN_TOO_LONG", "", 1, 1);
  EXPECT_FALSE(alarms.acknowledge("IO_LINK_DOWN", "console"));  // nothing to acknowledge
  EXPECT_TRUE(alarms.acknowledge("all", "web 127.0.0.1"));
  for (const AlarmRecord& a : alarms.list()) {
    if (a.name == "MISSED_RUN" || a.name == "RUN_TOO_LONG") {
      EXPECT_EQ(a.state, AlarmState::ActiveAcked);
    }
  }
  EXPECT_EQ(records.back().by, "web 127.0.0.1");
  EXPECT_EQ(records.back().changedPlantMs, 9);
}

class PlantChecksTest : public ::testing::Test {
 protected:
  AlarmMonitor alarms{nullptr, [] { return std::pair<int64_t, int64_t>{0, 0}; }};
  PlantChecks checks{alarms, PlantCheckSettings{20, 10'000, 60'000}};
  uint32_t tick = 0;
  // Cycles of 20 ms from `fromMs` up to `toMs` of plant time (ms of the day).
  void runUntil(int64_t fromMs, int64_t toMs, int64_t stepMs = 1000) {
    for (int64_t t = fromMs; t <= toMs; t += stepMs) {
      checks.onCycle(tick++, t, t);
      // The checks see consecutive cycles only 20 ms apart.
      tick += static_cast<uint32_t>(stepMs / 20);
    }
  }
  AlarmState state(std::string_view name) {
    for (const AlarmRecord& a : alarms.list())
      if (a.name == name) return a.state;
    return AlarmState::Normal;
  }
};

constexpr int64_t kH = 3'600'000;

TEST_F(PlantChecksTest, ASlotWithoutItsRunRaisesMissedRunAfterTheGrace) {
  runUntil(7 * kH, 8 * kH + 9'000);
  EXPECT_EQ(state("MISSED_RUN"), AlarmState::Normal);  // still within the grace
  runUntil(8 * kH + 10'000, 8 * kH + 11'000);
  EXPECT_EQ(state("MISSED_RUN"), AlarmState::ActiveUnacked);
  EXPECT_NE(alarms.list()[0].text.find("slot 1 (08:00)"), std::string::npos) << alarms.list()[0].text;
  EXPECT_EQ(alarms.list()[0].activeSincePlantMs, 8 * kH + 10'000);
  // The next slot's run comes: the alarm clears (and waits for its acknowledgement).
  checks.runStarted(0, 2, 9 * kH + 1'000, 0);
  EXPECT_EQ(state("MISSED_RUN"), AlarmState::ClearedUnacked);
}

TEST_F(PlantChecksTest, NoMissedRunWhenTheRunCameOrTheSlotWasInTheStartUpDelay) {
  // Started at 07:58: slot 1 passes inside the 300 s start-up delay, so it is not checked.
  runUntil(7 * kH + 58 * 60'000, 8 * kH + 30'000);
  EXPECT_EQ(state("MISSED_RUN"), AlarmState::Normal);
  checks.runStarted(0, 2, 9 * kH + 1'000, 0);
  runUntil(8 * kH + 31'000, 9 * kH + 60'000);
  EXPECT_EQ(state("MISSED_RUN"), AlarmState::Normal);
}

TEST_F(PlantChecksTest, ARunLongerThanItsSlotRaisesRunTooLongUntilItEnds) {
  runUntil(7 * kH, 8 * kH);
  checks.runStarted(1, 1, 8 * kH + 1'000, 0);  // slot 1: 60 s
  runUntil(8 * kH + 2'000, 8 * kH + 71'000);
  EXPECT_EQ(state("RUN_TOO_LONG"), AlarmState::Normal);
  runUntil(8 * kH + 72'000, 8 * kH + 73'000);
  EXPECT_EQ(state("RUN_TOO_LONG"), AlarmState::ActiveUnacked);
  checks.runEnded(1, 8 * kH + 80'000, 0);
  EXPECT_EQ(state("RUN_TOO_LONG"), AlarmState::ClearedUnacked);
}

TEST_F(PlantChecksTest, ACycleMoreThanAPeriodLateRaisesCycleLate) {
  checks.onCycle(1, 1000, 1000);
  checks.onCycle(2, 1020, 1020);
  checks.onCycle(3, 1040, 1040);
  checks.onCycle(10, 1300, 1300);  // buffers the host missed: no late cycle
  EXPECT_EQ(state("CYCLE_LATE"), AlarmState::Normal);
  checks.onCycle(11, 1341, 1341);  // 41 ms after the one before
  EXPECT_EQ(state("CYCLE_LATE"), AlarmState::ActiveUnacked);
  checks.onCycle(12, 1361, 1361);
  checks.onCycle(3000, 61'000, 61'000);
  EXPECT_EQ(state("CYCLE_LATE"), AlarmState::ActiveUnacked);
  checks.onCycle(3100, 61'400, 61'400);  // a minute without a late one: cleared
  EXPECT_EQ(state("CYCLE_LATE"), AlarmState::ClearedUnacked);
}

TEST(SlotOfTimeOfDay, RunsBelongToTheSlotOfTheirHour) {
  EXPECT_EQ(slotOfTimeOfDay(8 * kH + 1'000), 1);
  EXPECT_EQ(slotOfTimeOfDay(10 * kH + 40 * 60'000), 3);
  EXPECT_EQ(slotOfTimeOfDay(7 * kH), std::nullopt);
  EXPECT_EQ(runLengthMs(3), 240'000);
  EXPECT_EQ(runLengthMs(std::nullopt), 60'000);
}

}  // namespace
}  // namespace host::history
