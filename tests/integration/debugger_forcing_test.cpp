// Forcing through the loaded module while the real program runs: the host's clock and manual
// request drive the program, forced values are kept, replaced and withdrawn, bad indices are
// ignored; a force made while no cycle can run is in its cell at once, one made while the
// cycles run is in its cell before the next scan, and forces made in one suspended section
// reach their cells in one cycle.
// Threads: the test thread plays the host, with a helper thread for GetDebugData's blocking
// wait (debugger_host.h); the module runs its own cycle thread.
#include <algorithm>
#include <string>

#include "tests/support/eventually.h"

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

// While no cycle can run (before the first start, between a stop and the next start) a force
// is in its cell when the call returns: split cells (TIME-like cells on a 4-byte boundary, which
// only the cycle writes while it runs) as well as cells one store writes whole.
TEST_F(DebuggerForcing, ForcesWhileNoCycleCanRunAreInTheirCellsAtOnce) {
  for (const char* name : {"STARTUP_TIMER.PT", "CLOCK_DT"}) ASSERT_TRUE(isSplit(name)) << name;
  for (const bool afterARun : {false, true}) {
    SCOPED_TRACE(afterARun ? "between a stop and the next start" : "before the first start");
    if (afterARun) {
      start();
      const uint32_t from = currentTick();
      ASSERT_TRUE(orvante::test::eventually([&] { return currentTick() - from >= 2u; }));
      stopPLC();
    }
    const int32_t k = afterARun ? 2 : 1;
    const TIME pt{300 + k, 250'000'000};
    const DT dt{1'700'000'000 + k, 500'000'000};
    const LWORD seconds = 12'345u + static_cast<LWORD>(k);
    force<TIME>("STARTUP_TIMER.PT", pt);
    EXPECT_EQ(cellValue<TIME>("STARTUP_TIMER.PT"), pt);
    force<DT>("CLOCK_DT", dt);
    EXPECT_EQ(cellValue<DT>("CLOCK_DT"), dt);
    force<LWORD>("CLOCK_SECONDS", seconds);
    EXPECT_EQ(cellValue<LWORD>("CLOCK_SECONDS"), seconds);
  }
}

// A force of a split cell while the cycles run reaches the cell at the start of a cycle,
// before its scan: the first traced cycle that shows the forced CLOCK_DT shows CLOCK_TOD and
// TOD_SECONDS computed from it, and every cycle that began after the call shows it.
TEST_F(DebuggerForcing, ForcedClockDtFeedsTheScanOfEveryCycleThatShowsIt) {
  ASSERT_TRUE(isSplit("CLOCK_DT"));
  ResetDebugVariables();  // only these three traced, whatever ran before in this process
  Traced traced{"CLOCK_DT", "CLOCK_TOD", "TOD_SECONDS"};
  for (uint32_t i : traced.indices) RegisterDebugVariable(i, nullptr);
  start();
  enableTracing();
  ASSERT_TRUE(collectUntil([](const Trace& trace) { return trace.tick >= 2; }));
  const DT forced{1'700'000'123, 250'000'000};
  const TOD derived{forced.tv_sec % 86'400, forced.tv_nsec};
  force<DT>("CLOCK_DT", forced);
  // The cycle of this number began before the read, so the next one began after the call.
  const uint32_t current = currentTick();
  uint32_t shown = 0;
  auto t = collectUntil([&](const Trace& trace) {
    const bool isForced = as<DT>(traced.record(trace, "CLOCK_DT")) == forced;
    if (isForced) {
      ++shown;
      EXPECT_EQ(as<TOD>(traced.record(trace, "CLOCK_TOD")), derived) << "cycle " << trace.tick;
      EXPECT_EQ(as<DWORD>(traced.record(trace, "TOD_SECONDS")), static_cast<DWORD>(derived.tv_sec))
          << "cycle " << trace.tick;
    } else {
      EXPECT_LE(trace.tick, current) << "a cycle that began after the force does not show it";
    }
    return trace.tick > current + 2;
  });
  ASSERT_TRUE(t);
  EXPECT_GT(shown, 0u);
}

// Two TIME forces made inside one suspended section reach their cells in one cycle: cycles
// that run while the host holds the section leave both split cells as they were, and the first
// trace after the section shows both forced values.
TEST_F(DebuggerForcing, TwoTimeForcesInOneSuspendedSectionLandTogether) {
  // Two presets, which the program sets to the same value every scan.
  const std::string names[2] = {"STARTUP_TIMER.PT", "BLINK_TIMER.PT"};
  for (const std::string& name : names) ASSERT_TRUE(isSplit(name)) << name;
  ResetDebugVariables();  // only these two traced, whatever ran before in this process
  Traced traced{names[0].c_str(), names[1].c_str()};
  for (uint32_t i : traced.indices) RegisterDebugVariable(i, nullptr);
  start();
  enableTracing();
  auto before = collectUntil([](const Trace& trace) { return trace.tick >= 2; });
  ASSERT_TRUE(before);
  const TIME old[2] = {as<TIME>(traced.record(*before, names[0].c_str())),
                       as<TIME>(traced.record(*before, names[1].c_str()))};
  const TIME forced[2] = {{old[0].tv_sec + 11, 125'000'000}, {old[1].tv_sec + 22, 375'000'000}};

  const auto cyclesPass = [&] {
    const uint32_t from = currentTick();
    return orvante::test::eventually([&] { return currentTick() - from >= 2u; });
  };
  suspendDebug(0);
  force<TIME>(names[0], forced[0]);
  ASSERT_TRUE(cyclesPass());
  EXPECT_EQ(cellValue<TIME>(names[0]), old[0]) << "a cycle applied one force of the section";
  force<TIME>(names[1], forced[1]);
  ASSERT_TRUE(cyclesPass());
  EXPECT_EQ(cellValue<TIME>(names[0]), old[0]);
  EXPECT_EQ(cellValue<TIME>(names[1]), old[1]);
  resumeDebug();
  auto after = collect();
  ASSERT_TRUE(after);
  ASSERT_EQ(after->result, 0);
  EXPECT_EQ(as<TIME>(traced.record(*after, names[0].c_str())), forced[0]);
  EXPECT_EQ(as<TIME>(traced.record(*after, names[1].c_str())), forced[1]);
}

}  // namespace
