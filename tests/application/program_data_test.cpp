// Program data of ORVANTE: the initialisation rule over all 294 rows and the table's view of
// where each cell and flag byte lies. Single-threaded; each test works on its own instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "application/orvante_variable_table.h"

namespace {

using orvante::kVariables;

// Rows are indices into kVariables, so a test that needs this answer must loop by index;
// kEdgeMemoryRows stores them as int, hence the cast before the linear search.
bool isRetainedRow(std::size_t row) {
  return std::find(orvante::kEdgeMemoryRows.begin(), orvante::kEdgeMemoryRows.end(),
                   static_cast<int>(row)) != orvante::kEdgeMemoryRows.end();
}
// The leading dot limits the match to members of block instances: STARTUP_TIMER.EN matches, while
// SLOT_3_GT_ENO ends in _ENO and counts as an ordinary cell that must start at zero.
bool isEnOrEno(std::string_view name) {
  return name.ends_with(".EN") || name.ends_with(".ENO");
}
// The value bytes of a row, all zero?
bool valueIsZero(ORVANTE& inst, const orvante::Variable& v) {
  const auto* p = static_cast<const unsigned char*>(orvante::valueOf(inst, v));
  // Compares only the value's own bytes, sized by its type, so one check serves every row and the
  // flag byte does not affect it.
  return std::all_of(p, p + orvante::iecValueSize(v.type), [](unsigned char b) { return b == 0; });
}

// make_unique value-initialises the object. The flag bytes must start at zero because
// ORVANTE_init__ keeps flags that are already set.
std::unique_ptr<ORVANTE> zeroedInstance() { return std::make_unique<ORVANTE>(); }

TEST(ProgramData, InitWithoutRetainMarksExactlyTheEdgeMemories) {
  auto inst = zeroedInstance();
  ORVANTE_init__(inst.get(), IEC_FALSE);
  std::size_t retained = 0;
  for (std::size_t i = 0; i < kVariables.size(); ++i) {
    const uint8_t flags = orvante::flagsOf(*inst, kVariables[i]);
    EXPECT_EQ(flags, isRetainedRow(i) ? RETAIN_FLAG : 0) << "row " << i << " " << kVariables[i].name;
    retained += (flags & RETAIN_FLAG) != 0;
  }
  // The loop takes its expectation from kEdgeMemoryRows, so a row missing from both that list and
  // the initialiser would go unnoticed there; the fixed count catches it.
  EXPECT_EQ(retained, 28u);
}

TEST(ProgramData, InitSetsEnAndEnoTrueAndEverythingElseZero) {
  auto inst = zeroedInstance();
  std::memset(static_cast<void*>(inst.get()), 0x5A, sizeof(ORVANTE));  // stale values everywhere
  // The fill also hit the flag bytes, and initialisation would carry those stray bits along, so
  // they are cleared first.
  for (const auto& v : kVariables) orvante::flagsOf(*inst, v) = 0;
  ORVANTE_init__(inst.get(), IEC_FALSE);
  // Counts the name matches, so a suffix test that finds too few or too many rows fails: 35
  // instances give 70.
  std::size_t enRows = 0;
  for (const auto& v : kVariables) {
    if (isEnOrEno(v.name)) {
      ++enRows;
      EXPECT_EQ(*static_cast<BOOL*>(orvante::valueOf(*inst, v)), IEC_TRUE) << v.name;
    } else {
      EXPECT_TRUE(valueIsZero(*inst, v)) << v.name;
    }
  }
  // 6 TON, 1 CTD and 28 R_TRIG instances (one inside the CTD): two rows each.
  EXPECT_EQ(enRows, 2u * (6 + 1 + 28));
}

TEST(ProgramData, InitWithRetainMarksEveryCell) {
  auto inst = zeroedInstance();
  ORVANTE_init__(inst.get(), IEC_TRUE);
  for (const auto& v : kVariables) EXPECT_EQ(orvante::flagsOf(*inst, v), RETAIN_FLAG) << v.name;
}

TEST(ProgramData, InitResetsForcedAndTracedValuesAndKeepsTheirFlags) {
  auto inst = zeroedInstance();
  ORVANTE_init__(inst.get(), IEC_FALSE);
  // Force or trace every row with a non-initial value, as a host would between two starts.
  for (std::size_t i = 0; i < kVariables.size(); ++i) {
    const auto& v = kVariables[i];
    std::memset(orvante::valueOf(*inst, v), 0x01, orvante::iecValueSize(v.type));
    // OR keeps the RETAIN_FLAG left by the first initialisation. Odd rows get FORCE_FLAG alone,
    // even rows both flags, so both combinations are covered.
    orvante::flagsOf(*inst, v) |= (i % 2 ? FORCE_FLAG : DEBUG_FLAG | FORCE_FLAG);
  }
  ORVANTE_init__(inst.get(), IEC_FALSE);
  for (std::size_t i = 0; i < kVariables.size(); ++i) {
    const auto& v = kVariables[i];
    // Rebuilt from the row's parity: row 293 expects FORCE_FLAG, row 44 DEBUG_FLAG and FORCE_FLAG,
    // each with RETAIN_FLAG added if the row is listed.
    const uint8_t expected =
        (i % 2 ? FORCE_FLAG : DEBUG_FLAG | FORCE_FLAG) | (isRetainedRow(i) ? RETAIN_FLAG : 0);
    EXPECT_EQ(orvante::flagsOf(*inst, v), expected) << v.name;
    if (isEnOrEno(v.name))
      EXPECT_EQ(*static_cast<BOOL*>(orvante::valueOf(*inst, v)), IEC_TRUE) << v.name;
    else
      EXPECT_TRUE(valueIsZero(*inst, v)) << v.name;
  }
}

TEST(ProgramData, NameLookupFindsNestedRowsAndRejectsNearMisses) {
  struct Case {
    const char* name;
    int row;
  };
  // A row of -1 means not found. The misses cover wrong case, an instance name without a member, a
  // skipped nesting level (RUN_COUNTER.M for RUN_COUNTER.CD_EDGE.M) and a trailing space; 293 is
  // the last of the 294 rows.
  const Case cases[] = {
      {"CLOCK_SECONDS", 0},          {"STARTUP_TIMER.PT", 44},  {"RUN_COUNTER.CD_EDGE.M", 82},
      {"SLOT_6_MOVE_OUT", 177},      {"PAUSE_START_EDGE.M", 290}, {"RUNS_EQ_1_OUT", 293},
      {"clock_seconds", -1},         {"STARTUP_TIMER", -1},     {"RUN_COUNTER.M", -1},
      {"STARTUP_TIMER.PT ", -1},     {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(orvante::findVariable(c.name), c.row) << c.name;
}

}  // namespace
