// TIME-like values under concurrent forcing: a host thread forces every TIME, TOD and DT
// variable of the program back and forth between two values whose halves both differ, while
// the test thread plays the running cycle (the start-of-cycle application of saved forces and
// the publishing step's re-application, then the readers of a cycle: the program's IEC_GET,
// the trace pass and the retain pass's copy). Every value read
// must be one of the two forced values, never the seconds of one and the nanoseconds of the
// other. Threads: the test thread (cycle) and one forcing thread (host).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "application/res0.h"
#include "debugger/plc_debugger.h"
#include "tests/iec/iec_test_util.h"

namespace {

constexpr IEC_TIME kA{1, 500'000'000};
constexpr IEC_TIME kB{2, 0};

bool isTimeLike(uint32_t code) {
  const uint32_t e = debugger::elementaryIndex(code);
  return e == TIME_CODE || e == DATE_CODE || e == TOD_CODE || e == DT_CODE;
}

// The readers of one cycle, each counting what it saw that nobody forced.
struct Readers {
  std::vector<uint32_t> entries;  // the TIME-like entries, in table order
  uint64_t reads = 0;
  uint64_t torn[3] = {0, 0, 0};  // program, trace, retain copy
  std::string first;

  void check(int reader, uint32_t index, IEC_TIME seen) {
    ++reads;
    if (seen == kA || seen == kB) return;
    if (torn[0] + torn[1] + torn[2] == 0) {
      static const char* const names[] = {"IEC_GET", "trace", "retain copy"};
      first = std::string(names[reader]) + " of entry " + std::to_string(index) + ": {" +
              std::to_string(seen.tv_sec) + ", " + std::to_string(seen.tv_nsec) + "}";
    }
    ++torn[reader];
  }

  void cycle() {
    debugger::applySavedForces();
    debugger::reapplyFreshForces();
    for (uint32_t i : entries) {
      // The program's read: every cell of the table is a plain cell.
      const auto& cell = *static_cast<const iec::PlainCell<IEC_TIME>*>(dbgvardsc[i].cell);
      check(0, i, IEC_GET(cell));
      // The retain pass copies each retained value out with atomicCopy.
      IEC_TIME copied;
      iec::atomicCopy(&copied, dbgvardsc[i].cell, sizeof copied);
      check(2, i, copied);
    }
    debugger::buffer_cursor.store(debug_buffer, std::memory_order_relaxed);
    debugger::tracePass(dbgvardsc, DEBUG_VARIABLE_COUNT);
    // Only the TIME-like entries are registered: the buffer holds their records in order.
    ASSERT_EQ(debugger::publishedSize(), entries.size() * sizeof(IEC_TIME));
    for (std::size_t k = 0; k < entries.size(); ++k) {
      IEC_TIME traced;
      std::memcpy(&traced, debug_buffer + k * sizeof traced, sizeof traced);
      check(1, entries[k], traced);
    }
  }
};

TEST(TimeTear, NoReaderSeesATimeLikeValueThatWasNotForcedWhole) {
  RES0__INSTANCE0 = ORVANTE{};
  ResetDebugVariables();
  debugger::beginCycles();  // the test thread is the cycle
  Readers readers;
  uint32_t unaligned = 0;
  for (uint32_t i = 0; i < DEBUG_VARIABLE_COUNT; ++i) {
    if (!isTimeLike(dbgvardsc[i].type_code)) continue;
    readers.entries.push_back(i);
    if (!iec::wholeTimeAccess(dbgvardsc[i].cell)) ++unaligned;
    IEC_TIME a = kA;
    RegisterDebugVariable(i, &a);
  }
  // The program has TIME-like cells on both kinds of boundary; both must be covered.
  ASSERT_EQ(readers.entries.size(), 27u);
  ASSERT_GT(unaligned, 0u);
  ASSERT_LT(unaligned, readers.entries.size());
  readers.cycle();  // the first forces reach every cell
  ASSERT_EQ(readers.torn[0] + readers.torn[1] + readers.torn[2], 0u) << readers.first;

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> rounds{0};
  std::thread host([&] {
    for (uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
      IEC_TIME value = n % 2 ? kA : kB;
      for (uint32_t i : readers.entries) RegisterDebugVariable(i, &value);
      rounds.store(n + 1, std::memory_order_relaxed);
    }
  });
  // Long enough for many overlapping rounds whatever the scheduler does, and bounded.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline &&
         (std::chrono::steady_clock::now() < start + std::chrono::milliseconds(500) ||
          rounds.load(std::memory_order_relaxed) < 20'000)) {
    readers.cycle();
  }
  stop = true;
  host.join();
  debugger::endCycles();
  ResetDebugVariables();
  EXPECT_GE(rounds.load(), 20'000u) << "the forcing thread hardly ran";
  EXPECT_EQ(readers.torn[0], 0u) << readers.first;
  EXPECT_EQ(readers.torn[1], 0u) << readers.first;
  EXPECT_EQ(readers.torn[2], 0u) << readers.first << " (" << readers.reads << " reads)";
}

}  // namespace
