// A host force that lands between the flag test and the store of a program's guarded write:
// the program's store comes after the forced value, and the publishing step of that cycle (or,
// for a split TIME-like cell, the start of the next cycle) must put the forced value back. The interleaving is made deterministic by forcing from inside the
// right-hand side of a real IEC_SET, which runs after the flag test and before the store.
// Single-threaded: the test plays both the cycle and the host (the last test adds two forcing
// host threads).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "application/config0.h"
#include "application/res0.h"
#include "debugger/plc_debugger.h"
#include "runtime/retain.h"
#include "tests/support/scratch_dir.h"

namespace {

uint32_t indexOfCell(const void* cell) {
  for (uint32_t i = 0; i < DEBUG_VARIABLE_COUNT; ++i)
    if (dbgvardsc[i].cell == cell) return i;
  ADD_FAILURE() << "cell not in the table";
  return DEBUG_VARIABLE_COUNT;
}

template <class T>
bool same(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// The program writes `programs` into `cell` with a guarded write while the host forces `forced`
// in the middle of it; returns what the cell holds before the publishing step, and runs that
// step and the start of the next cycle.
template <class T>
void forceInsideAGuardedWrite(iec::PlainCell<T>& cell, T forced, T programs, T* beforePublish) {
  const uint32_t index = indexOfCell(&cell);
  IEC_SET(cell, (RegisterDebugVariable(index, &forced), programs));
  *beforePublish = iec::load(cell.value);
  __publish_debug();
  debugger::applySavedForces();
}

// The test thread plays the running cycle.
class ForceRace : public ::testing::Test {
 protected:
  void SetUp() override {
    RES0__INSTANCE0 = ORVANTE{};
    ResetDebugVariables();
    debugger::beginCycles();
  }
  void TearDown() override {
    debugger::endCycles();
    ResetDebugVariables();
  }
};

template <class T>
void expectForceKept(iec::PlainCell<T>& cell, T forced, T programs) {
  T before{};
  forceInsideAGuardedWrite(cell, forced, programs, &before);
  EXPECT_TRUE(same(before, programs)) << "the program's store landed after the forced value";
  EXPECT_TRUE(same(iec::load(cell.value), forced)) << "the force was not put back";
  EXPECT_EQ(iec::flagsOf(cell.flags) & (DEBUG_FLAG | FORCE_FLAG), DEBUG_FLAG | FORCE_FLAG);
  // Later scans honour the force.
  IEC_SET(cell, programs);
  __publish_debug();
  EXPECT_TRUE(same(iec::load(cell.value), forced));
}

TEST_F(ForceRace, ForcedValueWinsForEveryValueSize) {
  ORVANTE& p = RES0__INSTANCE0;
  expectForceKept<BOOL>(p.SUPPLY_OUT_1, IEC_TRUE, IEC_FALSE);
  expectForceKept<INT>(p.RUNS_LEFT, -7, 3);
  expectForceKept<DWORD>(p.SECONDS_OF_DAY, 32401u, 12u);
  expectForceKept<LWORD>(p.CLOCK_SECONDS, 0x0123456789ABCDEFull, 5u);
  expectForceKept<DT>(p.CLOCK_DT, DT{1700000000, 250000000}, DT{1, 2});
}

TEST_F(ForceRace, SecondForceInTheSameCycleWins) {
  ORVANTE& p = RES0__INSTANCE0;
  const uint32_t index = indexOfCell(&p.SECONDS_OF_DAY);
  DWORD first = 100, second = 200;
  IEC_SET(p.SECONDS_OF_DAY,
          (RegisterDebugVariable(index, &first), RegisterDebugVariable(index, &second), 7u));
  __publish_debug();
  EXPECT_EQ(iec::load(p.SECONDS_OF_DAY.value), second);
}

TEST_F(ForceRace, ForceWithdrawnBeforeThePublishingStepIsNotPutBack) {
  ORVANTE& p = RES0__INSTANCE0;
  const uint32_t index = indexOfCell(&p.SECONDS_OF_DAY);
  DWORD forced = 100;
  IEC_SET(p.SECONDS_OF_DAY, (RegisterDebugVariable(index, &forced), 7u));
  ResetDebugVariables();
  __publish_debug();
  EXPECT_EQ(iec::load(p.SECONDS_OF_DAY.value), 7u) << "an unforced cell belongs to the program";
  EXPECT_EQ(iec::flagsOf(p.SECONDS_OF_DAY.flags) & FORCE_FLAG, 0);
}

TEST_F(ForceRace, StartUpStillResetsAForcedPlainCellToItsInitialValue) {
  // A force made before a start keeps its flag, but the start-up writes the initial value and
  // the cell stays there until the host forces it again: no re-application after a start.
  orvante::test::ScratchDir scratch("orvante-force-race-");

  ORVANTE& p = RES0__INSTANCE0;
  config_init__();
  const DWORD initial = iec::load(p.RUN_DURATION.value);
  DWORD forced = initial + 1234;
  RegisterDebugVariable(indexOfCell(&p.RUN_DURATION), &forced);  // no cycle consumes it
  config_init__();
  __init_debug();
  __publish_debug();
  EXPECT_EQ(iec::load(p.RUN_DURATION.value), initial);
  EXPECT_NE(iec::flagsOf(p.RUN_DURATION.flags) & FORCE_FLAG, 0);
  CleanupRetain();
}

}  // namespace

namespace {

// Two host threads force the same variables at once, each with its own byte pattern, while the
// test thread plays the running cycle (applying and re-applying fresh forces) and reads the cells:
// a cell must hold one thread's whole value, never bytes of both. Covers every plain cell of
// 2, 4 and 8 bytes, the TIME-like cells on a 4-byte boundary among them, wherever its saved
// forced value lies.
TEST(ForceRaceThreads, ConcurrentForcesOfOneVariableNeverMixTheirValues) {
  std::vector<uint32_t> entries;
  for (uint32_t i = 0; i < DEBUG_VARIABLE_COUNT; ++i) {
    const uint32_t size = debugger::typeSize(dbgvardsc[i].type_code);
    if (debugger::cellKind(dbgvardsc[i].type_code) == PLAIN_CELL_KIND && (size == 2 || size == 4 || size == 8))
      entries.push_back(i);
  }
  ASSERT_FALSE(entries.empty());
  uint8_t initial[8];
  std::memset(initial, 0x11, sizeof initial);
  for (uint32_t i : entries) RegisterDebugVariable(i, initial);  // every cell holds a pattern
  debugger::beginCycles();
  std::atomic<bool> stop{false};
  std::vector<std::thread> forcers;
  for (uint8_t pattern : {uint8_t{0x11}, uint8_t{0x22}}) {
    forcers.emplace_back([&, pattern] {
      uint8_t value[8];
      std::memset(value, pattern, sizeof value);
      while (!stop.load(std::memory_order_relaxed))
        for (uint32_t i : entries) RegisterDebugVariable(i, value);
    });
  }
  uint64_t mixed = 0, checks = 0;
  std::string first;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (std::chrono::steady_clock::now() < end) {
    debugger::applySavedForces();
    debugger::reapplyFreshForces();
    for (uint32_t i : entries) {
      uint8_t seen[8];
      const uint32_t size = debugger::typeSize(dbgvardsc[i].type_code);
      iec::atomicCopy(seen, dbgvardsc[i].cell, size);
      ++checks;
      const bool whole = std::all_of(seen, seen + size, [&](uint8_t b) { return b == seen[0]; }) &&
                         (seen[0] == 0x11 || seen[0] == 0x22);
      if (!whole && mixed++ == 0) {
        first = "entry " + std::to_string(i) + ":";
        for (uint32_t b = 0; b < size; ++b) first += " " + std::to_string(seen[b]);
      }
    }
  }
  stop = true;
  for (auto& t : forcers) t.join();
  debugger::endCycles();
  ResetDebugVariables();
  EXPECT_EQ(mixed, 0u) << "values mixed from two forces, first at " << first << " (" << checks << " checks)";
}

}  // namespace
