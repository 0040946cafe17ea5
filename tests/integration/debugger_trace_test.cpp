// Trace publishing through the loaded module, as a host drives it: enabling and disabling
// tracing, the buffer hand-over (GetDebugData / FreeDebugData), the shutdown wake-up, and the
// contents of a buffer with every variable registered.
// Threads: the test thread plays the host, with a helper thread for GetDebugData's blocking
// wait (debugger_host.h); the module runs its own cycle thread.
#include "tests/integration/debugger_host.h"

namespace {

using namespace std::chrono_literals;
using debugger_host::Module;
using debugger_host::Trace;
using debugger_host::decode;
using debugger_host::indexOf;
using debugger_host::variables;

using DebuggerTrace = Module;

TEST_F(DebuggerTrace, NothingRegisteredPublishesSizeZeroWithTheCycleNumber) {
  start();
  enableTracing();
  auto first = collect();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result, 0);
  EXPECT_EQ(first->size, 0u);
  EXPECT_GT(first->tick, 0u);
  EXPECT_LE(first->tick, currentTick());
  EXPECT_EQ(FreeDebugData(), 1);
  // The next buffer comes from a later cycle.
  auto second = collect();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size, 0u);
  EXPECT_GT(second->tick, first->tick);
  FreeDebugData();
}

TEST_F(DebuggerTrace, EveryVariableRegisteredPublishesTheWholeProgram) {
  ASSERT_EQ(variables().size(), 294u);
  registerAll();
  start();
  enableTracing();
  // Skip the first buffer: from the second one on every block has run at least once.
  auto t = collectUntil([](const Trace& trace) { return trace.tick >= 3; });
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size, 535u);

  std::vector<uint32_t> all(variables().size());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  auto records = decode(*t, all);
  ASSERT_EQ(records.size(), 294u);

  auto record = [&](const char* name) { return records[indexOf(name)]; };
  auto time = [&](const char* name) { return debugger_host::as<IEC_TIME>(record(name)); };
  // Every BOOL record is 0 or 1 as the program writes it, and every EN/ENO is TRUE.
  for (uint32_t i = 0; i < records.size(); ++i) {
    const std::string name = variables()[i].name;
    if (std::string(variables()[i].type) == "BOOL") {
      EXPECT_LE(records[i][0], 1) << name;
    }
    if (name.ends_with(".EN") || name.ends_with(".ENO")) {
      EXPECT_EQ(records[i][0], 1) << name;
    }
  }
  // Values the scan writes the same way every cycle.
  EXPECT_EQ(time("STARTUP_TIMER.PT").tv_sec, 300);
  EXPECT_EQ(time("BLINK_TIMER.PT").tv_nsec, 500000000);
  EXPECT_EQ(time("ARM_TIMER.PT").tv_sec, 1);
  EXPECT_EQ(time("PAUSE_TIMER.PT").tv_sec, 1200);
  EXPECT_EQ(time("REARM_TIMER.PT").tv_nsec, 10000000);
  EXPECT_EQ(debugger_host::as<INT>(record("RUN_COUNTER.PV")), 3);
  EXPECT_EQ(record("STARTUP_TIMER.IN")[0], 1);  // NOT MANUAL_MODE
  EXPECT_EQ(record("MANUAL_MODE")[0], 0);
  EXPECT_EQ(record("CYCLE_DONE")[0], 1);  // CV 0 after start-up
  EXPECT_EQ(debugger_host::as<LWORD>(record("CLOCK_SECONDS")), 0u);
  EXPECT_EQ(debugger_host::as<DWORD>(record("SECONDS_OF_DAY")), 0u);
  FreeDebugData();
}

TEST_F(DebuggerTrace, OnlyRegisteredVariablesInIndexOrder) {
  // Registered out of order; the buffer holds them in debug-index order.
  const uint32_t pt = indexOf("STARTUP_TIMER.PT"), en = indexOf("STARTUP_TIMER.EN");
  const uint32_t pv = indexOf("RUN_COUNTER.PV");
  RegisterDebugVariable(pv, nullptr);
  RegisterDebugVariable(pt, nullptr);
  RegisterDebugVariable(en, nullptr);
  start();
  enableTracing();
  auto t = collectUntil([](const Trace& trace) { return trace.tick >= 3; });
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size, 1u + 8u + 2u);
  auto records = decode(*t, {en, pt, pv});
  EXPECT_EQ(records[0][0], 1);
  EXPECT_EQ(debugger_host::as<IEC_TIME>(records[1]).tv_sec, 300);
  EXPECT_EQ(debugger_host::as<INT>(records[2]), 3);
}

TEST_F(DebuggerTrace, SecondGetWithoutFreeWaitsUntilShutdownThenGetsSizeZero) {
  RegisterDebugVariable(indexOf("STARTUP_TIMER.PT"), nullptr);
  start();
  enableTracing();
  auto first = collect();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size, 8u);
  // No cycle publishes while the host holds the buffer.
  beginCollect();
  EXPECT_FALSE(returnsWithin(300ms));
  stopPLC();
  auto second = finish();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->result, 0);
  EXPECT_EQ(second->size, 0u);
  EXPECT_GE(second->tick, first->tick);
  EXPECT_EQ(second->tick, currentTick());  // the number of the last cycle
  // Once the gates are closed the wait fails at once.
  auto third = collect();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->result, 1);
}

TEST_F(DebuggerTrace, FreeDebugDataReportsWhetherABufferWasHeld) {
  EXPECT_EQ(FreeDebugData(), 0);  // nothing published yet
  start();
  EXPECT_EQ(FreeDebugData(), 0);
  enableTracing();
  auto t = collect();
  ASSERT_TRUE(t);
  EXPECT_EQ(FreeDebugData(), 1);
  EXPECT_EQ(FreeDebugData(), 0);  // already given back: nothing changes
}

TEST_F(DebuggerTrace, SuspendBracketHoldsOffPublishingUntilResume) {
  start();
  // Tracing is off when the module is loaded, so nothing is pending before the bracket.
  suspendDebug(0);
  RegisterDebugVariable(indexOf("RUN_COUNTER.PV"), nullptr);
  beginCollect();
  EXPECT_FALSE(returnsWithin(300ms));
  const uint32_t resumedAfter = currentTick();
  resumeDebug();
  auto t = finish();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->result, 0);
  EXPECT_EQ(t->size, 2u);  // the registration made inside the bracket is in the first buffer
  EXPECT_GE(t->tick, resumedAfter);
  FreeDebugData();
}

TEST_F(DebuggerTrace, TracingDisabledPublishesNothing) {
  RegisterDebugVariable(indexOf("STARTUP_TIMER.PT"), nullptr);
  start();
  beginCollect();  // tracing was never enabled
  EXPECT_FALSE(returnsWithin(300ms));
  stopPLC();
  auto t = finish();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size, 0u);  // only the shutdown wake-up
}

TEST_F(DebuggerTrace, DisablingStopsPublishingAfterTheBufferIsGivenBack) {
  start();
  enableTracing();
  auto t = collect();
  ASSERT_TRUE(t);
  suspendDebug(1);  // returns once the cycle is out of the debug section
  FreeDebugData();
  beginCollect();
  EXPECT_FALSE(returnsWithin(300ms));
  enableTracing();
  auto again = finish();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result, 0);
  FreeDebugData();
}

TEST_F(DebuggerTrace, RegistrationsSurviveARestart) {
  RegisterDebugVariable(indexOf("RUN_COUNTER.PV"), nullptr);
  start();
  enableTracing();
  auto before = collect();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size, 2u);
  stopPLC();
  FreeDebugData();
  start();  // the switch and the registration carry over into the new run
  auto after = collect();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->result, 0);
  EXPECT_EQ(after->size, 2u);
  FreeDebugData();
}

}  // namespace
