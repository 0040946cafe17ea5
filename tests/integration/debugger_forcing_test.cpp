// Forcing through the loaded module while the real program runs: the host's clock and manual
// request drive the program, forced values are kept, replaced and withdrawn, bad indices are
// ignored.
// Threads: the test thread plays the host, with a helper thread for GetDebugData's blocking
// wait (debugger_host.h); the module runs its own cycle thread.
#include <algorithm>

#include "tests/integration/debugger_host.h"

namespace {

using namespace std::chrono_literals;
using debugger_host::Module;
using debugger_host::Trace;
using debugger_host::as;
using debugger_host::decode;
using debugger_host::indexOf;

using DebuggerForcing = Module;

// A registration plan: indices registered without a value, kept sorted for decoding.
struct Traced {
  std::vector<uint32_t> indices;
  explicit Traced(std::initializer_list<const char*> names) {
    for (const char* n : names) indices.push_back(indexOf(n));
    std::sort(indices.begin(), indices.end());
  }
  std::vector<uint8_t> record(const Trace& t, const char* name) const {
    auto records = decode(t, indices);
    auto at = std::find(indices.begin(), indices.end(), indexOf(name)) - indices.begin();
    return static_cast<std::size_t>(at) < records.size() ? records[at] : std::vector<uint8_t>{};
  }
};

TEST_F(DebuggerForcing, ClockAndManualRequestDriveAManualRunOnSupplyOut1) {
  Traced traced{"CLOCK_SECONDS", "SECONDS_OF_DAY", "RUN_DURATION", "MANUAL_REQUEST",
                "SUPPLY_OUT_1", "SUPPLY_OUT_2", "SUPPLY_OUT_3", "MANUAL_MODE", "AUTO_MODE"};
  for (uint32_t i : traced.indices) RegisterDebugVariable(i, nullptr);
  start();
  force<LWORD>("CLOCK_SECONDS", 20000ull * 86400 + 32405);  // 09:00:05 some day
  force<BOOL>("MANUAL_REQUEST", IEC_TRUE);  // within the start-up delay: manual mode
  enableTracing();
  auto t = collectUntil([&](const Trace& trace) { return traced.record(trace, "SUPPLY_OUT_1") ==
                                                         std::vector<uint8_t>{1}; });
  ASSERT_TRUE(t) << "no run on SUPPLY_OUT_1";
  EXPECT_EQ(as<LWORD>(traced.record(*t, "CLOCK_SECONDS")), 20000ull * 86400 + 32405);
  EXPECT_EQ(as<DWORD>(traced.record(*t, "SECONDS_OF_DAY")), 32405u);
  EXPECT_EQ(as<DWORD>(traced.record(*t, "RUN_DURATION")), 60u);
  EXPECT_EQ(traced.record(*t, "MANUAL_MODE")[0], 1);
  EXPECT_EQ(traced.record(*t, "AUTO_MODE")[0], 0);
  EXPECT_EQ(traced.record(*t, "SUPPLY_OUT_2")[0], 0);
  EXPECT_EQ(traced.record(*t, "SUPPLY_OUT_3")[0], 0);
}

TEST_F(DebuggerForcing, ForcingTwiceTheSecondValueWins) {
  Traced traced{"CLOCK_SECONDS", "SECONDS_OF_DAY"};
  start();
  force<LWORD>("CLOCK_SECONDS", 100);
  force<LWORD>("CLOCK_SECONDS", 86399);
  RegisterDebugVariable(indexOf("SECONDS_OF_DAY"), nullptr);
  enableTracing();
  auto t = collectUntil([&](const Trace& trace) {
    return as<DWORD>(traced.record(trace, "SECONDS_OF_DAY")) == 86399u;
  });
  ASSERT_TRUE(t);
  EXPECT_EQ(as<LWORD>(traced.record(*t, "CLOCK_SECONDS")), 86399u);
}

TEST_F(DebuggerForcing, ReRegisteringWithoutValueKeepsTheForce) {
  Traced traced{"SECONDS_OF_DAY", "CLOCK_SECONDS"};
  start();
  force<LWORD>("CLOCK_SECONDS", 1000);
  force<DWORD>("SECONDS_OF_DAY", 4242);  // a variable the program writes every scan
  RegisterDebugVariable(indexOf("SECONDS_OF_DAY"), nullptr);
  RegisterDebugVariable(indexOf("CLOCK_SECONDS"), nullptr);
  enableTracing();
  // Several cycles later the program has still not overwritten the forced value.
  auto t = collectUntil([](const Trace& trace) { return trace.tick >= 10; });
  ASSERT_TRUE(t);
  EXPECT_EQ(as<DWORD>(traced.record(*t, "SECONDS_OF_DAY")), 4242u);
  EXPECT_EQ(as<LWORD>(traced.record(*t, "CLOCK_SECONDS")), 1000u);
}

TEST_F(DebuggerForcing, ResetKeepsForcedValuesUntilTheProgramWritesThem) {
  Traced traced{"CLOCK_SECONDS", "SECONDS_OF_DAY", "MANUAL_REQUEST"};
  start();
  force<LWORD>("CLOCK_SECONDS", 7200);
  force<DWORD>("SECONDS_OF_DAY", 4242);
  enableTracing();
  ASSERT_TRUE(collectUntil([&](const Trace& trace) { return trace.size == 12; }));

  // Withdraw everything inside a bracket, then trace again without values.
  suspendDebug(0);
  ResetDebugVariables();
  for (uint32_t i : traced.indices) RegisterDebugVariable(i, nullptr);
  resumeDebug();
  auto t = collectUntil([&](const Trace& trace) {
    return trace.size == 13 && as<DWORD>(traced.record(trace, "SECONDS_OF_DAY")) == 7200u;
  });
  ASSERT_TRUE(t) << "the program did not take SECONDS_OF_DAY back";
  // The input is never written by the program: it keeps the formerly forced value.
  EXPECT_EQ(as<LWORD>(traced.record(*t, "CLOCK_SECONDS")), 7200u);
  EXPECT_EQ(traced.record(*t, "MANUAL_REQUEST")[0], 0);
}

TEST_F(DebuggerForcing, ResetWithdrawsEveryRegistration) {
  registerAll();
  force<BOOL>("MANUAL_REQUEST", IEC_FALSE);
  start();
  enableTracing();
  ASSERT_TRUE(collectUntil([](const Trace& trace) { return trace.size == 535; }));
  ResetDebugVariables();
  auto t = collectUntil([](const Trace& trace) { return trace.size == 0; });
  ASSERT_TRUE(t);
}

TEST_F(DebuggerForcing, IndicesAbove293AreIgnored) {
  LWORD value = 0xFFFFFFFFFFFFFFFFull;
  for (uint32_t index : {294u, 295u, 1000u, 0x80000000u, 0xFFFFFFFFu})
    RegisterDebugVariable(index, &value);
  start();
  enableTracing();
  auto t = collectUntil([](const Trace& trace) { return trace.tick >= 2; });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size, 0u);
}

TEST_F(DebuggerForcing, ForcesMadeBeforeStartHoldTheInitialValue) {
  // Start-up initialises every value, forced or not, and clears no flag.
  Traced traced{"CLOCK_SECONDS", "SECONDS_OF_DAY"};
  force<DWORD>("SECONDS_OF_DAY", 4242);
  force<LWORD>("CLOCK_SECONDS", 100);
  start();
  enableTracing();
  auto t = collect();
  ASSERT_TRUE(t);
  EXPECT_EQ(as<DWORD>(traced.record(*t, "SECONDS_OF_DAY")), 0u);  // initial value, forced
  FreeDebugData();
  auto later = collectUntil([](const Trace& trace) { return trace.tick >= 5; });
  ASSERT_TRUE(later);
  EXPECT_EQ(as<DWORD>(traced.record(*later, "SECONDS_OF_DAY")), 0u);
  EXPECT_EQ(as<LWORD>(traced.record(*later, "CLOCK_SECONDS")), 0u);
}

}  // namespace
