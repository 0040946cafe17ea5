// Value cells: the guarded write, the initialisation rule, and STRING storage and copying.
// Single-threaded: the test thread plays the cycle and the host.
#include "iec/value_cell.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "iec/string_value.h"
#include "tests/iec/iec_test_util.h"

namespace {

// Counts evaluations of right-hand sides, through counted() or a comma expression. It is shared by
// the whole file, so the fixture clears it before each test.
int calls = 0;
DINT counted(DINT v) {
  ++calls;
  return v;
}

// The guarded write and read accept plain cells only; a pointer or output cell would make
// IEC_SET overwrite the pointer itself, and const cells are not writable.
template <class C>
concept Writable = requires(C& c) { ::iec::guardedTarget(c); };
// Takes the cell by const reference, since reading must also work on a cell that cannot be
// written.
template <class C>
concept Readable = requires(const C& c) { ::iec::guardedSource(c); };
// These checks run at compile time. A concept turns false only when the call itself is rejected,
// so the guarded functions must refuse a cell in their signature or constraints; an error inside
// their body would stop the build instead.
static_assert(Writable<iec::PlainCell<INT>> && Readable<iec::PlainCell<INT>>);
static_assert(!Writable<const iec::PlainCell<INT>>);
static_assert(!Writable<iec::PointerCell<INT>> && !Readable<iec::PointerCell<INT>>);
static_assert(!Writable<iec::OutputCell<TIME>> && !Readable<iec::OutputCell<TIME>>);

class GuardedWrite : public ::testing::Test {
 protected:
  void SetUp() override { calls = 0; }
};

TEST_F(GuardedWrite, ForcedTargetKeepsItsValueAndSkipsTheRightHandSide) {
  iec::PlainCell<DINT> cell{};
  force(cell, DINT{42});
  // The skipped values are 0 to 4, none of them 42, so any write that got through would show.
  for (int cycle = 0; cycle < 5; ++cycle) IEC_SET(cell, counted(cycle));
  EXPECT_EQ(IEC_GET(cell), 42);
  EXPECT_EQ(calls, 0) << "the right-hand side of a skipped write must not be evaluated";
  EXPECT_EQ(cell.flags, FORCE_FLAG);
}

TEST_F(GuardedWrite, FreeTargetTakesTheValue) {
  iec::PlainCell<DINT> cell{};
  iec::addFlags(cell.flags, DEBUG_FLAG | RETAIN_FLAG);  // only FORCE_FLAG guards
  IEC_SET(cell, counted(-7));
  EXPECT_EQ(IEC_GET(cell), -7);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cell.flags, DEBUG_FLAG | RETAIN_FLAG);
}

// Three writes, of which the middle one meets the force and is skipped: counted() runs for 1 and 3
// only, which makes two calls.
TEST_F(GuardedWrite, FlagIsTestedAtEachWrite) {
  iec::PlainCell<DINT> cell{};
  IEC_SET(cell, counted(1));
  force(cell, DINT{100});
  IEC_SET(cell, counted(2));
  EXPECT_EQ(IEC_GET(cell), 100);
  unforce(cell);
  IEC_SET(cell, counted(3));
  EXPECT_EQ(IEC_GET(cell), 3);
  EXPECT_EQ(calls, 2);
}

TEST_F(GuardedWrite, TargetExpressionIsEvaluatedOnce) {
  iec::PlainCell<INT> cells[3] = {};
  int i = 0;
  // The macro needs its target both to test the flag and to store. If it named the argument twice,
  // i would end at 2 and the 9 would land in cells[1].
  IEC_SET(cells[i++], 9);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(IEC_GET(cells[0]), 9);
  EXPECT_EQ(IEC_GET(cells[1]), 0);
}

// The missing braces are the point of this test. A macro that expanded to a bare if would capture
// the else, and b would never be written; one that expanded to a plain block would not compile
// before the else.
TEST_F(GuardedWrite, IsOneStatementInsideIfElse) {
  iec::PlainCell<BOOL> a{}, b{};
  for (bool cond : {true, false}) {
    if (cond)
      IEC_SET(a, IEC_TRUE);
    else
      IEC_SET(b, IEC_TRUE);
  }
  EXPECT_EQ(IEC_GET(a), IEC_TRUE);
  EXPECT_EQ(IEC_GET(b), IEC_TRUE);
}

TEST_F(GuardedWrite, WholeRecordTypesAreGuardedToo) {
  iec::PlainCell<TIME> t{};
  iec::PlainCell<STRING> s{};
  force(t, seconds(5, 5));
  force(s, iec::makeString("forced"));
  // The inner parentheses make the comma expression a single macro argument, and ++calls records
  // whether it was evaluated.
  IEC_SET(t, (++calls, seconds(1)));
  IEC_SET(s, (++calls, iec::makeString("program")));
  EXPECT_EQ(IEC_GET(t), seconds(5, 5));
  EXPECT_EQ(iec::stringText(s.value), "forced");
  EXPECT_EQ(calls, 0);
}

// ---- initialisation rule ------------------------------------------------------------------

struct InitCase {
  uint8_t before;
  bool retain;
  uint8_t after;
};

// The cast to int prints the flags as a number; a uint8_t would come out as a character.
void PrintTo(const InitCase& c, std::ostream* os) {
  *os << "flags " << int(c.before) << " retain " << c.retain;
}

class InitCell : public ::testing::TestWithParam<InitCase> {};

// Unlike IEC_SET, initialisation ignores FORCE_FLAG: the 123 gives way to -5 even in a forced
// cell, and the force flag stays set.
TEST_P(InitCell, WritesTheValueWhateverTheFlagsAndOnlyAddsRetain) {
  iec::PlainCell<INT> cell{};
  cell.value = 123;
  cell.flags = GetParam().before;
  iec::initCell(cell, INT{-5}, GetParam().retain);
  EXPECT_EQ(cell.value, -5);
  EXPECT_EQ(cell.flags, GetParam().after);
}

// The last row shows that retain false does not clear a RETAIN_FLAG that is already set.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitCell,
    ::testing::Values(InitCase{0, false, 0}, InitCase{0, true, RETAIN_FLAG},
                      InitCase{DEBUG_FLAG, false, DEBUG_FLAG},
                      InitCase{FORCE_FLAG, false, FORCE_FLAG},
                      InitCase{DEBUG_FLAG | FORCE_FLAG, true, DEBUG_FLAG | FORCE_FLAG | RETAIN_FLAG},
                      InitCase{RETAIN_FLAG, false, RETAIN_FLAG}));

// ---- STRING -------------------------------------------------------------------------------

TEST(StringValue, CopyTakesTheBodyPastTheText) {
  IEC_STRING src;
  // Fills the whole body with letters, so the bytes beyond the length of 3 are non-zero and a copy
  // that stopped at the text would fail the memcmp.
  for (unsigned i = 0; i < STRING_CAPACITY; ++i) src.body[i] = static_cast<char>('A' + i % 26);
  src.len = 3;
  IEC_STRING dst = iec::makeString("");
  iec::copyString(dst, src);
  EXPECT_EQ(std::memcmp(&dst, &src, sizeof(IEC_STRING)), 0);

  // The guarded write of a STRING cell moves the whole record as well.
  iec::PlainCell<STRING> cell{};
  IEC_SET(cell, src);
  EXPECT_EQ(std::memcmp(&cell.value, &src, sizeof(IEC_STRING)), 0);
}

// Checks every byte of the body, not just the first, because whole records are compared and
// copied, including what lies past the text.
TEST(StringValue, EmptyStringHasAZeroBody) {
  IEC_STRING s = iec::makeString("");
  EXPECT_EQ(s.len, 0);
  for (char c : s.body) EXPECT_EQ(c, 0);
}

TEST(StringValue, FullStringFillsTheBodyAndLeavesTheFlagByteAlone) {
  const std::string text(STRING_CAPACITY, 'x');
  iec::PlainCell<STRING> cell{};
  // Set before the write, so that a terminator or copy running past the value could show up as a
  // changed flag.
  cell.flags = DEBUG_FLAG;
  IEC_SET(cell, iec::makeString(text));
  EXPECT_EQ(cell.value.len, STRING_CAPACITY);
  // Built from pointer and length because a full body has no room for a terminator.
  EXPECT_EQ(std::string(cell.value.body, STRING_CAPACITY), text);
  EXPECT_EQ(cell.flags, DEBUG_FLAG);
}

TEST(StringValue, LongerTextIsCutAtCapacity) {
  IEC_STRING s = iec::makeString(std::string(200, 'y'));
  EXPECT_EQ(s.len, STRING_CAPACITY);
  EXPECT_EQ(iec::stringText(s), std::string(STRING_CAPACITY, 'y'));
}

// The buffer must hold one character more than STRING_CAPACITY, or the terminator would cost the
// last z.
TEST(StringValue, TerminatedTextOfAFullStringKeepsAllCharacters) {
  const std::string text(STRING_CAPACITY, 'z');
  const IEC_STRING s = iec::makeString(text);
  iec::CStringBuffer buf;
  EXPECT_EQ(std::string(iec::toCString(s, buf)), text);
}

// The length field alone cannot be relied on, so readers limit it to the capacity and stay inside
// the body.
TEST(StringValue, LengthAboveCapacityIsReadAsCapacity) {
  IEC_STRING s = iec::makeString("abc");
  s.len = 200;  // e.g. a forced or restored record
  EXPECT_EQ(iec::stringLength(s), STRING_CAPACITY);
  iec::CStringBuffer buf;
  EXPECT_EQ(std::strlen(iec::toCString(s, buf)), 3u);  // stops at the zero body after "abc"
}

}  // namespace
