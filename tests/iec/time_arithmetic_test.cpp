// TIME normalisation, sum, difference and order, table-driven.
// Single-threaded: pure functions on the test thread.
#include "iec/time_arithmetic.h"

#include <gtest/gtest.h>

#include <climits>

#include "tests/iec/iec_test_util.h"

namespace {

struct NormaliseCase {
  IEC_TIME in;
  IEC_TIME out;
};

void PrintTo(const NormaliseCase& c, std::ostream* os) {
  PrintTo(c.in, os);
}

class Normalise : public ::testing::TestWithParam<NormaliseCase> {};

TEST_P(Normalise, GivesTheTwoStepResult) {
  EXPECT_EQ(iec::normaliseTime(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Normalise,
    ::testing::Values(
        // borrow into a positive value
        NormaliseCase{{1, -1}, {0, 999999999}},
        // carry into a negative value
        NormaliseCase{{-1, 1}, {0, -999999999}},
        NormaliseCase{{0, 1500000000}, {1, 500000000}},
        NormaliseCase{{0, -1500000000}, {-1, -500000000}},
        // strict bounds: exactly one second in tv_nsec stays
        NormaliseCase{{0, 1000000000}, {0, 1000000000}},
        NormaliseCase{{0, -1000000000}, {0, -1000000000}},
        NormaliseCase{{5, 1000000000}, {5, 1000000000}},
        // one step only, even when the result is still not normalised
        NormaliseCase{{2, -1500000000}, {1, -500000000}},
        NormaliseCase{{-2, 1500000000}, {-1, 500000000}},
        // a positive value whose borrow makes it zero seconds keeps the negative remainder
        NormaliseCase{{1, -1500000000}, {0, -500000000}},
        // already normalised values are left alone
        NormaliseCase{{0, 0}, {0, 0}},
        NormaliseCase{{3, 999999999}, {3, 999999999}},
        NormaliseCase{{-3, -999999999}, {-3, -999999999}},
        NormaliseCase{{0, -5}, {0, -5}},
        NormaliseCase{{0, 5}, {0, 5}},
        // seconds wrap at the 32-bit limits instead of overflowing
        NormaliseCase{{INT32_MAX, 1500000000}, {INT32_MIN, 500000000}},
        NormaliseCase{{INT32_MIN, -1500000000}, {INT32_MAX, -500000000}}));

struct ArithmeticCase {
  IEC_TIME a;
  IEC_TIME b;
  IEC_TIME sum;
  IEC_TIME difference;  // a - b
};

void PrintTo(const ArithmeticCase& c, std::ostream* os) {
  PrintTo(c.a, os);
  *os << " and ";
  PrintTo(c.b, os);
}

class Arithmetic : public ::testing::TestWithParam<ArithmeticCase> {};

TEST_P(Arithmetic, SumAndDifferenceAreNormalised) {
  const auto& c = GetParam();
  EXPECT_EQ(iec::timeSum(c.a, c.b), c.sum);
  EXPECT_EQ(iec::timeDifference(c.a, c.b), c.difference);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Arithmetic,
    ::testing::Values(
        ArithmeticCase{{300, 0}, {0, 500000000}, {300, 500000000}, {299, 500000000}},
        ArithmeticCase{{10, 900000000}, {0, 200000000}, {11, 100000000}, {10, 700000000}},
        // the sum lands on exactly one second in tv_nsec, which the strict bound leaves there
        ArithmeticCase{{11, 100000000}, {10, 900000000}, {21, 1000000000}, {0, 200000000}},
        // a negative difference keeps tv_nsec with the sign of tv_sec
        ArithmeticCase{{95, 0}, {100, 0}, {195, 0}, {-5, 0}},
        ArithmeticCase{{10, 100000000}, {11, 900000000}, {21, 1000000000}, {-1, -800000000}},
        ArithmeticCase{{0, 100000000}, {0, 300000000}, {0, 400000000}, {0, -200000000}},
        ArithmeticCase{{0, 999999999}, {0, 1}, {0, 1000000000}, {0, 999999998}},
        ArithmeticCase{{7, 0}, {7, 0}, {14, 0}, {0, 0}},
        // 32-bit wrapping of the seconds
        ArithmeticCase{{INT32_MAX, 0}, {1, 0}, {INT32_MIN, 0}, {INT32_MAX - 1, 0}},
        ArithmeticCase{{INT32_MIN, 0}, {1, 0}, {INT32_MIN + 1, 0}, {INT32_MAX, 0}}));

struct OrderCase {
  IEC_TIME a;
  IEC_TIME b;
  int order;  // sign of a compared with b
};

void PrintTo(const OrderCase& c, std::ostream* os) {
  PrintTo(c.a, os);
  *os << " vs ";
  PrintTo(c.b, os);
}

class Order : public ::testing::TestWithParam<OrderCase> {};

TEST_P(Order, BySecondsThenNanoseconds) {
  const auto& c = GetParam();
  EXPECT_EQ(iec::timeCompare(c.a, c.b), c.order);
  EXPECT_EQ(iec::timeCompare(c.b, c.a), -c.order);
  EXPECT_EQ(iec::timeLessOrEqual(c.a, c.b), c.order <= 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Order,
    ::testing::Values(
        OrderCase{{0, 0}, {0, 0}, 0},
        OrderCase{{1, 0}, {2, 0}, -1},
        OrderCase{{1, 500000000}, {1, 600000000}, -1},
        OrderCase{{1, 999999999}, {2, 0}, -1},
        OrderCase{{-1, 0}, {0, 0}, -1},
        OrderCase{{0, -1}, {0, 0}, -1},
        OrderCase{{-1, -500000000}, {-1, 0}, -1},
        // the un-normalised one-second carry is ordered by its seconds first
        OrderCase{{0, 1000000000}, {1, 0}, -1},
        // seconds 2^31 or more apart compare by their true values, not a wrapped difference
        OrderCase{{INT32_MIN, 0}, {INT32_MAX, 0}, -1},
        OrderCase{{-2, 0}, {INT32_MAX, 0}, -1},
        OrderCase{{0, INT32_MIN}, {0, INT32_MAX}, -1}));

}  // namespace
