// BOOL values copied from one cell to another: a forced source may hold any byte, readers take
// every non-zero byte as TRUE, and the copy stores 1 for it (0 for FALSE), never the raw byte.
// Single-threaded: the test thread runs the bodies and plays the host's force.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "iec/logger_block.h"
#include "iec/python_blocks.h"
#include "iec/standard_blocks.h"
#include "tests/iec/iec_test_util.h"

namespace {

// One copy made by a block body: forces its source to `raw`, runs the body once and returns
// the byte the destination holds.
struct CopyCase {
  const char* name;
  std::function<BOOL(BOOL raw)> run;
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

const CopyCase kCopies[] = {
    {"CtdEdgeClockFromCd",
     [](BOOL raw) {
       CTD c{};
       CTD_init__(&c, IEC_FALSE);
       force(c.CD, raw);
       CTD_body__(&c);
       return c.CD_EDGE.CLK.value;
     }},
    {"LoggerPostPrevFromPost",
     [](BOOL raw) {
       LOGGER l{};
       LOGGER_init__(&l, IEC_FALSE);
       force(l.POST, raw);
       LOGGER_body__(&l);
       return l.POST_PREV.value;
     }},
    {"GearEvaluatorStartFromTrigger",
     [](BOOL raw) {
       PYTHON_GEAR g{};
       PYTHON_GEAR_init__(&g, IEC_FALSE);
       force(g.TRIGGER_NOW, raw);
       PYTHON_GEAR_body__(&g);
       return g.EVALUATOR.START.value;
     }},
    {"EvalStartPrevFromStart",
     [](BOOL raw) {
       PYTHON_EVAL e{};
       PYTHON_EVAL_init__(&e, IEC_FALSE);
       force(e.START, raw);
       PYTHON_EVAL_body__(&e);
       return e.START_PREV.value;
     }},
    {"GearDoneFromEvaluatorDone",
     [](BOOL raw) {
       PYTHON_GEAR g{};
       PYTHON_GEAR_init__(&g, IEC_FALSE);
       force(g.EVALUATOR.DONE, raw);
       PYTHON_GEAR_body__(&g);
       return g.DONE.value;
     }},
};

class BoolCopy : public ::testing::TestWithParam<std::tuple<CopyCase, int>> {};

TEST_P(BoolCopy, StoresOneForEveryNonZeroByteAndZeroForZero) {
  const auto& [copy, raw] = GetParam();
  const BOOL expected = raw != 0 ? IEC_TRUE : IEC_FALSE;
  EXPECT_EQ(copy.run(static_cast<BOOL>(raw)), expected) << "source byte " << raw;
}

INSTANTIATE_TEST_SUITE_P(Blocks, BoolCopy,
                         ::testing::Combine(::testing::ValuesIn(kCopies),
                                            ::testing::Values(0, 1, 2, 0x80, 0xFF)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
