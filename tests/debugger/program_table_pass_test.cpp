// The whole-table passes of the publishing step on the program's own table (which take the
// resolved rows of dbgvardsc_plain) against the per-variable iterators they stand for: same
// trace records, same retained bytes and checksum in an open save, same retain offset, for
// several registrations and forces, and with the buffer nearly full.
// Single-threaded: the test thread plays the cycle's publishing step and the host.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "application/config0.h"
#include "debugger/plc_debugger.h"
#include "runtime/retain.h"

namespace {

struct Outcome {
  std::vector<uint8_t> trace;
  std::vector<uint8_t> saved;
  uint32_t crc;
  uint32_t retainOffset;
  bool operator==(const Outcome&) const = default;
};

// Which variables are registered, and which of those are forced (to a value made of the index).
struct Registration {
  const char* name;
  uint32_t traceEvery;  // 0: none
  uint32_t forceEvery;  // 0: none
  uint32_t cursorStart;  // bytes of the buffer already used before the pass
};

class ProgramTablePass : public ::testing::TestWithParam<Registration> {
 protected:
  void SetUp() override {
    ResetDebugVariables();
    config_init__();
    const Registration& r = GetParam();
    for (uint32_t i = 0; i < DEBUG_VARIABLE_COUNT; ++i) {
      uint8_t value[8];
      std::memset(value, static_cast<int>(i & 0x7F), sizeof value);
      const bool forced = r.forceEvery != 0 && i % r.forceEvery == 1;
      if (forced || (r.traceEvery != 0 && i % r.traceEvery == 0))
        RegisterDebugVariable(i, forced ? value : nullptr);
    }
  }
  void TearDown() override {
    ResetDebugVariables();
    debugger::buffer_cursor.store(debug_buffer);
    retain_offset = 0;
  }

  // Runs one pass from the same starting point, with a save open on a memory stream when
  // `saving`, and collects what it produced.
  template <class Pass>
  Outcome run(Pass pass, bool saving) {
    std::memset(debug_buffer, 0xA5, sizeof debug_buffer);
    uint8_t* start = debug_buffer + GetParam().cursorStart;
    debugger::buffer_cursor.store(start);
    retain_offset = 0;
    retain_crc = 0;
    char memory[512] = {};
    retain_buffer = saving ? fmemopen(memory, sizeof memory, "w+") : nullptr;
    pass();
    Outcome out;
    out.trace.assign(start, debugger::buffer_cursor.load());
    if (retain_buffer) {
      std::fflush(retain_buffer);
      out.saved.assign(memory, memory + sizeof memory);
      std::fclose(retain_buffer);
      retain_buffer = nullptr;
    }
    out.crc = retain_crc;
    out.retainOffset = retain_offset;
    return out;
  }
};

TEST_P(ProgramTablePass, TracePassMatchesDebugIterator) {
  for (bool saving : {false, true}) {
    Outcome byIterator = run([] { debugger::forEachEntry(dbgvardsc, DEBUG_VARIABLE_COUNT, DebugIterator); }, saving);
    Outcome byPass = run([] { debugger::tracePass(dbgvardsc, DEBUG_VARIABLE_COUNT); }, saving);
    EXPECT_EQ(byPass, byIterator) << "saving " << saving;
    EXPECT_EQ(byPass.retainOffset, 28u);  // the 28 one-byte edge memories
    if (saving) {
      EXPECT_NE(byPass.crc, 0u);
    }
  }
}

TEST_P(ProgramTablePass, RetainPassMatchesRetainIterator) {
  for (bool saving : {false, true}) {
    Outcome byIterator = run([] { debugger::forEachEntry(dbgvardsc, DEBUG_VARIABLE_COUNT, RetainIterator); }, saving);
    Outcome byPass = run([] { debugger::retainPass(dbgvardsc, DEBUG_VARIABLE_COUNT); }, saving);
    EXPECT_EQ(byPass, byIterator) << "saving " << saving;
    EXPECT_TRUE(byPass.trace.empty());
    EXPECT_EQ(byPass.retainOffset, 28u);
  }
}

TEST(ProgramTablePassEveryVariable, PublishesTheWholeBuffer) {
  ResetDebugVariables();
  config_init__();
  for (uint32_t i = 0; i < DEBUG_VARIABLE_COUNT; ++i) RegisterDebugVariable(i, nullptr);
  debugger::buffer_cursor.store(debug_buffer);
  debugger::tracePass(dbgvardsc, DEBUG_VARIABLE_COUNT);
  EXPECT_EQ(debugger::publishedSize(), DEBUG_BUFFER_SIZE);
  ResetDebugVariables();
  debugger::buffer_cursor.store(debug_buffer);
  retain_offset = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Registrations, ProgramTablePass,
    ::testing::Values(Registration{"Nothing", 0, 0, 0}, Registration{"Everything", 1, 0, 0},
                      Registration{"EveryThird", 3, 0, 0}, Registration{"TracedAndForced", 2, 5, 0},
                      Registration{"ForcedOnly", 0, 4, 0},
                      // Records that no longer fit are skipped, smaller later ones still land.
                      Registration{"NearlyFull", 1, 7, DEBUG_BUFFER_SIZE - 9}),
    [](const ::testing::TestParamInfo<Registration>& info) { return info.param.name; });

}  // namespace
