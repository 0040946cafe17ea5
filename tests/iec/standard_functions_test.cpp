// The six extensible functions: operand counts 0 to 3, edge values, and the EN/ENO step.
// Single-threaded: pure functions on the test thread.
#include "iec/standard_functions.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "tests/iec/iec_test_util.h"

namespace {

// One call of one function with EN TRUE, and the result it must give.
struct Call {
  // Printed when a row fails, and also the source of the generated test name.
  std::string what;
  // EN and ENO stay open so that each test below picks its own values for the same operands.
  // Returning unsigned widens BOOL and UINT results alike, which lets one table hold every
  // function.
  std::function<unsigned(BOOL EN, BOOL* ENO)> call;
  unsigned expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Call.
void PrintTo(const Call& c, std::ostream* os) { *os << c.what; }

// Comparisons expect 1 with no operand or one, because no neighbouring pair can fail. AND with no
// operand expects 0 instead, and with one operand it expects that byte as it stands, 5 and not 1.
// Sums are taken modulo 65536: 65535 + 65535 = 131070, less 65536 gives 65534.
std::vector<Call> calls() {
  // The rows that use this capture it by value, since they are called long after this function has
  // returned. Read as signed, the same bits would be -1 and both largest-DWORD rows would turn
  // round.
  const DWORD maxDword = 4294967295u;
  return {
      {"GT none", [](BOOL en, BOOL* eno) { return GT__BOOL__DWORD(en, eno, {}); }, 1},
      {"GT one", [](BOOL en, BOOL* eno) { return GT__BOOL__DWORD(en, eno, {0}); }, 1},
      {"GT equal", [](BOOL en, BOOL* eno) { return GT__BOOL__DWORD(en, eno, {5, 5}); }, 0},
      {"GT less", [](BOOL en, BOOL* eno) { return GT__BOOL__DWORD(en, eno, {4, 5}); }, 0},
      {"GT largest DWORD > 1",
       [=](BOOL en, BOOL* eno) { return GT__BOOL__DWORD(en, eno, {maxDword, 1}); }, 1},
      {"GT 1 > largest DWORD is unsigned FALSE",
       [=](BOOL en, BOOL* eno) { return GT__BOOL__DWORD(en, eno, {1, maxDword}); }, 0},
      {"GT falling chain", [](BOOL en, BOOL* eno) { return GT__BOOL__DWORD(en, eno, {3, 2, 1}); }, 1},
      {"GT chain fails on second pair",
       [](BOOL en, BOOL* eno) { return GT__BOOL__DWORD(en, eno, {3, 1, 2}); }, 0},

      {"LE none", [](BOOL en, BOOL* eno) { return LE_TIME(en, eno, {}); }, 1},
      {"LE one", [](BOOL en, BOOL* eno) { return LE_TIME(en, eno, {seconds(9)}); }, 1},
      {"LE equal", [](BOOL en, BOOL* eno) { return LE_TIME(en, eno, {seconds(1, 5), seconds(1, 5)}); }, 1},
      {"LE nanoseconds decide",
       [](BOOL en, BOOL* eno) { return LE_TIME(en, eno, {seconds(1, 6), seconds(1, 5)}); }, 0},
      {"LE seconds decide first",
       [](BOOL en, BOOL* eno) { return LE_TIME(en, eno, {seconds(1, 999999999), seconds(2, 0)}); }, 1},
      {"LE negative before zero",
       [](BOOL en, BOOL* eno) { return LE_TIME(en, eno, {seconds(-1, -5), seconds(0)}); }, 1},
      {"LE seconds far apart by true value",
       [](BOOL en, BOOL* eno) { return LE_TIME(en, eno, {seconds(INT32_MIN), seconds(INT32_MAX)}); }, 1},
      {"LE seconds far apart reversed",
       [](BOOL en, BOOL* eno) { return LE_TIME(en, eno, {seconds(INT32_MAX), seconds(INT32_MIN)}); }, 0},
      {"LE chain fails on second pair",
       [](BOOL en, BOOL* eno) { return LE_TIME(en, eno, {seconds(1), seconds(3), seconds(2)}); }, 0},

      {"EQ INT none", [](BOOL en, BOOL* eno) { return EQ__BOOL__INT(en, eno, {}); }, 1},
      {"EQ INT one", [](BOOL en, BOOL* eno) { return EQ__BOOL__INT(en, eno, {-4}); }, 1},
      {"EQ INT equal negative", [](BOOL en, BOOL* eno) { return EQ__BOOL__INT(en, eno, {-1, -1}); }, 1},
      {"EQ INT extremes differ",
       [](BOOL en, BOOL* eno) { return EQ__BOOL__INT(en, eno, {INT16_MIN, INT16_MAX}); }, 0},
      {"EQ INT third differs", [](BOOL en, BOOL* eno) { return EQ__BOOL__INT(en, eno, {7, 7, 8}); }, 0},
      {"EQ INT all three", [](BOOL en, BOOL* eno) { return EQ__BOOL__INT(en, eno, {7, 7, 7}); }, 1},

      {"EQ UINT none", [](BOOL en, BOOL* eno) { return EQ__BOOL__UINT(en, eno, {}); }, 1},
      {"EQ UINT largest", [](BOOL en, BOOL* eno) { return EQ__BOOL__UINT(en, eno, {65535, 65535}); }, 1},
      {"EQ UINT differ", [](BOOL en, BOOL* eno) { return EQ__BOOL__UINT(en, eno, {0, 65535}); }, 0},

      {"ADD none is 0", [](BOOL en, BOOL* eno) { return ADD__UINT__UINT(en, eno, {}); }, 0},
      {"ADD one is the operand", [](BOOL en, BOOL* eno) { return ADD__UINT__UINT(en, eno, {65535}); }, 65535},
      {"ADD 65535 + 1 wraps to 0", [](BOOL en, BOOL* eno) { return ADD__UINT__UINT(en, eno, {65535, 1}); }, 0},
      {"ADD 65535 + 65535", [](BOOL en, BOOL* eno) { return ADD__UINT__UINT(en, eno, {65535, 65535}); }, 65534},
      {"ADD three", [](BOOL en, BOOL* eno) { return ADD__UINT__UINT(en, eno, {1000, 2000, 3}); }, 3003},

      {"AND none is 0", [](BOOL en, BOOL* eno) { return AND__BOOL__BOOL(en, eno, {}); }, 0},
      {"AND one is the operand unchanged", [](BOOL en, BOOL* eno) { return AND__BOOL__BOOL(en, eno, {5}); }, 5},
      {"AND non-zero bytes give 1", [](BOOL en, BOOL* eno) { return AND__BOOL__BOOL(en, eno, {5, 7}); }, 1},
      {"AND true false", [](BOOL en, BOOL* eno) { return AND__BOOL__BOOL(en, eno, {1, 0}); }, 0},
      {"AND false true", [](BOOL en, BOOL* eno) { return AND__BOOL__BOOL(en, eno, {0, 1}); }, 0},
      {"AND third false", [](BOOL en, BOOL* eno) { return AND__BOOL__BOOL(en, eno, {1, 1, 0}); }, 0},
      {"AND all three", [](BOOL en, BOOL* eno) { return AND__BOOL__BOOL(en, eno, {1, 2, 3}); }, 1},
  };
}

// Each TEST_P below runs once for each row of calls(), so a new row is checked in all four EN/ENO
// situations without further code.
class Function : public ::testing::TestWithParam<Call> {};

// ENO starts FALSE, so finding it TRUE afterwards proves that the call wrote it.
TEST_P(Function, EnabledGivesResultAndEnoTrue) {
  BOOL eno = IEC_FALSE;
  EXPECT_EQ(GetParam().call(IEC_TRUE, &eno), GetParam().expected);
  EXPECT_EQ(eno, IEC_TRUE);
}

// An EN of 2 catches a test for equality with IEC_TRUE in place of a test for non-zero. ENO must
// come back as IEC_TRUE itself, so passing EN's byte through would fail too.
TEST_P(Function, AnyNonZeroEnIsTrue) {
  BOOL eno = IEC_FALSE;
  EXPECT_EQ(GetParam().call(2, &eno), GetParam().expected);
  EXPECT_EQ(eno, IEC_TRUE);
}

// ENO is optional: with a null pointer the call must skip that write and still compute the result.
TEST_P(Function, NullEnoGivesTheSameResult) {
  EXPECT_EQ(GetParam().call(IEC_TRUE, nullptr), GetParam().expected);
}

// ENO starts TRUE here, so the call has to clear it. The row's expected value plays no part: "ADD
// one is the operand" gives 65535 when enabled but must give 0 here. Rows that expect 0 anyway
// cannot show the difference, so each function also needs rows with a non-zero result.
TEST_P(Function, DisabledGivesZeroAndEnoFalse) {
  BOOL eno = IEC_TRUE;
  EXPECT_EQ(GetParam().call(IEC_FALSE, &eno), 0u);
  EXPECT_EQ(eno, IEC_FALSE);
  // The disabled path writes ENO as well, so it needs its own check with a null pointer.
  EXPECT_EQ(GetParam().call(IEC_FALSE, nullptr), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Function, ::testing::ValuesIn(calls()),
                         [](const ::testing::TestParamInfo<Call>& info) {
                           // Test names may hold only letters, digits and underscores, so every
                           // other character becomes an underscore: "GT none", the first row,
                           // becomes GT_none_0. The index keeps names apart when two descriptions
                           // differ only in punctuation. Inserting a row therefore renames the
                           // tests after it, which matters to saved test filters.
                           std::string name;
                           // The cast is needed because std::isalnum is undefined for a negative
                           // char.
                           for (char c : info.param.what) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name + "_" + std::to_string(info.index);
                         });

}  // namespace
