// PYTHON_EVAL, PYTHON_POLL and PYTHON_GEAR on their own: initialisation, EN, triggers and the
// GEAR's count. No cycle holds the Python lock here (PythonState is 0 after start-up), so the
// blocks latch but never post, which is exactly what the count and trigger logic needs.
// Single-threaded: the test thread plays the cycle; no host thread serves requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/python_bridge/bridge_harness.h"

namespace bridge_test {
namespace {

std::vector<uint8_t*> flagsOf(PYTHON_EVAL& b) {
  return {&b.EN.flags,   &b.ENO.flags,           &b.START.flags,    &b.SOURCE.flags,
          &b.DONE.flags, &b.REPLY.flags,         &b.REQUEST_STATE.flags,
          &b.EXCHANGE.flags, &b.PENDING.flags,   &b.START_PREV.flags, &b.LATCHED.flags};
}
std::vector<uint8_t*> flagsOf(PYTHON_GEAR& g) {
  std::vector<uint8_t*> f = {&g.EN.flags,   &g.ENO.flags,   &g.PERIOD.flags, &g.START.flags,
                             &g.SOURCE.flags, &g.DONE.flags, &g.REPLY.flags};
  for (uint8_t* e : flagsOf(g.EVALUATOR)) f.push_back(e);
  for (uint8_t* e : {&g.CALL_COUNT.flags, &g.INCREMENTED.flags, &g.WRAP.flags,
                     &g.SELECTED.flags, &g.TRIGGER_NOW.flags})
    f.push_back(e);
  return f;
}

class Blocks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(__init_py_ext(0, nullptr), 0); }
};

TEST_F(Blocks, InitSetsInitialValuesAndRetainFlagsOnlyWhenAsked) {
  for (BOOL retain : {IEC_FALSE, IEC_TRUE}) {
    PYTHON_GEAR g;
    std::memset(&g, 0x5A, sizeof g);  // garbage values, flags with DEBUG and FORCE set
    for (uint8_t* f : flagsOf(g)) *f = DEBUG_FLAG | FORCE_FLAG;
    PYTHON_GEAR_init__(&g, retain);
    const uint8_t want = DEBUG_FLAG | FORCE_FLAG | (retain ? RETAIN_FLAG : 0);
    for (uint8_t* f : flagsOf(g)) EXPECT_EQ(*f, want) << "retain " << int(retain);
    EXPECT_EQ(IEC_GET(g.EN), IEC_TRUE);
    EXPECT_EQ(IEC_GET(g.ENO), IEC_TRUE);
    EXPECT_EQ(IEC_GET(g.EVALUATOR.EN), IEC_TRUE);
    EXPECT_EQ(IEC_GET(g.EVALUATOR.ENO), IEC_TRUE);
    EXPECT_EQ(IEC_GET(g.PERIOD), 0);
    EXPECT_EQ(IEC_GET(g.START), IEC_FALSE);
    EXPECT_EQ(IEC_GET(g.EVALUATOR.REQUEST_STATE), REQUEST_IDLE);
    EXPECT_EQ(IEC_GET(g.EVALUATOR.LATCHED), IEC_FALSE);
    IEC_STRING empty{};
    for (auto* s : {&g.SOURCE, &g.REPLY, &g.EVALUATOR.SOURCE, &g.EVALUATOR.REPLY,
                    &g.EVALUATOR.EXCHANGE, &g.EVALUATOR.PENDING})
      EXPECT_EQ(std::memcmp(&s->value, &empty, sizeof empty), 0);
    EXPECT_EQ(IEC_GET(g.CALL_COUNT), 0);
    EXPECT_EQ(IEC_GET(g.TRIGGER_NOW), IEC_FALSE);
  }
}

TEST_F(Blocks, EvalAndPollInitAreTheSameRule) {
  PYTHON_EVAL e, p;
  std::memset(&e, 0x33, sizeof e);
  std::memset(&p, 0x33, sizeof p);
  PYTHON_EVAL_init__(&e, IEC_TRUE);
  PYTHON_POLL_init__(&p, IEC_TRUE);
  EXPECT_EQ(std::memcmp(&e, &p, sizeof e), 0);
  for (uint8_t* f : flagsOf(e)) EXPECT_EQ(*f & RETAIN_FLAG, RETAIN_FLAG);
}

TEST_F(Blocks, TriggerLatchesSourceAtTheEdgeForEvalAndAtTheLevelForPoll) {
  PYTHON_EVAL e = newBlock();
  PYTHON_EVAL p = newBlock();
  for (auto* b : {&e, &p}) {
    setSource(*b, "first");
    setStart(*b, true);
  }
  PYTHON_EVAL_body__(&e);
  PYTHON_POLL_body__(&p);
  EXPECT_EQ(IEC_GET(e.LATCHED), IEC_TRUE);
  EXPECT_EQ(IEC_GET(p.LATCHED), IEC_TRUE);
  EXPECT_EQ(text(e.PENDING), "first");
  // No cycle holds the lock: nothing is posted, and a latched trigger keeps its source.
  for (auto* b : {&e, &p}) setSource(*b, "second");
  PYTHON_EVAL_body__(&e);
  PYTHON_POLL_body__(&p);
  EXPECT_EQ(text(e.PENDING), "first");
  EXPECT_EQ(text(p.PENDING), "first");
  EXPECT_EQ(IEC_GET(e.REQUEST_STATE), REQUEST_IDLE);
  EXPECT_EQ(py_ext::EvalFBs[0].load(), nullptr);
}

TEST_F(Blocks, DisabledBlocksChangeNothingButEno) {
  PYTHON_EVAL e = newBlock();
  PYTHON_GEAR g{};
  PYTHON_GEAR_init__(&g, IEC_FALSE);
  IEC_SET(g.PERIOD, UINT{2});
  IEC_SET(g.START, IEC_TRUE);
  PYTHON_GEAR_body__(&g);  // CALL_COUNT 1
  setStart(e, true);
  IEC_SET(e.EN, IEC_FALSE);
  IEC_SET(g.EN, IEC_FALSE);
  PYTHON_EVAL eBefore = e;
  PYTHON_GEAR gBefore = g;
  for (int i = 0; i < 3; ++i) {
    PYTHON_EVAL_body__(&e);
    PYTHON_POLL_body__(&e);
    PYTHON_GEAR_body__(&g);
  }
  EXPECT_EQ(IEC_GET(e.ENO), IEC_FALSE);
  EXPECT_EQ(IEC_GET(g.ENO), IEC_FALSE);
  eBefore.ENO = e.ENO;
  gBefore.ENO = g.ENO;
  EXPECT_EQ(std::memcmp(&eBefore, &e, sizeof e), 0);
  EXPECT_EQ(std::memcmp(&gBefore, &g, sizeof g), 0);
  IEC_SET(g.EN, IEC_TRUE);
  PYTHON_GEAR_body__(&g);
  EXPECT_EQ(IEC_GET(g.ENO), IEC_TRUE);
  EXPECT_EQ(IEC_GET(g.TRIGGER_NOW), IEC_TRUE) << "the count kept its value while disabled";
}

// Runs the gear n times with START held and returns the executions (1-based) at which
// TRIGGER_NOW was TRUE.
std::vector<int> triggers(PYTHON_GEAR& g, int n, std::vector<UINT>* counts = nullptr) {
  std::vector<int> at;
  for (int i = 1; i <= n; ++i) {
    PYTHON_GEAR_body__(&g);
    if (IEC_GET(g.TRIGGER_NOW) != IEC_FALSE) at.push_back(i);
    if (counts != nullptr) counts->push_back(IEC_GET(g.CALL_COUNT));
    EXPECT_EQ(IEC_GET(g.EVALUATOR.START), IEC_GET(g.TRIGGER_NOW));
  }
  return at;
}

PYTHON_GEAR gear(UINT period, bool start) {
  PYTHON_GEAR g{};
  PYTHON_GEAR_init__(&g, IEC_FALSE);
  IEC_SET(g.PERIOD, period);
  IEC_SET(g.START, start ? IEC_TRUE : IEC_FALSE);
  IEC_SET(g.SOURCE, iec::makeString("src"));
  return g;
}

TEST_F(Blocks, GearWithPeriod5TriggersEveryFifthExecution) {
  PYTHON_GEAR g = gear(5, true);
  std::vector<UINT> counts;
  EXPECT_EQ(triggers(g, 15, &counts), (std::vector<int>{5, 10, 15}));
  EXPECT_EQ(counts, (std::vector<UINT>{1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0}));
  // The first pulse latched the evaluator; the later ones come while it is still latched
  // (no cycle holds the lock here) and are lost.
  EXPECT_EQ(IEC_GET(g.EVALUATOR.LATCHED), IEC_TRUE);
  EXPECT_EQ(text(g.EVALUATOR.PENDING), "src");
}

TEST_F(Blocks, GearWithPeriod1PassesStartThrough) {
  PYTHON_GEAR g = gear(1, false);
  std::vector<BOOL> seen;
  for (bool start : {false, true, true, false, true}) {
    IEC_SET(g.START, start ? IEC_TRUE : IEC_FALSE);
    PYTHON_GEAR_body__(&g);
    EXPECT_EQ(IEC_GET(g.WRAP), IEC_TRUE);
    EXPECT_EQ(IEC_GET(g.CALL_COUNT), 0);
    seen.push_back(IEC_GET(g.EVALUATOR.START));
  }
  EXPECT_EQ(seen, (std::vector<BOOL>{0, 1, 1, 0, 1}));
}

TEST_F(Blocks, GearWithPeriod0WrapsEvery65536Executions) {
  PYTHON_GEAR g = gear(0, true);
  std::vector<int> at = triggers(g, 2 * 65536 + 10);
  EXPECT_EQ(at, (std::vector<int>{65536, 2 * 65536}));
}

TEST_F(Blocks, GearTriggersOnlyAtAWrapWithStartTrue) {
  PYTHON_GEAR g = gear(3, false);
  std::vector<int> at;
  // START TRUE only at executions that do not wrap, then FALSE at a wrap: nothing triggers,
  // and the count wraps all the same.
  const bool start[] = {true, true, false, true, true, false};
  for (int i = 0; i < 6; ++i) {
    IEC_SET(g.START, start[i] ? IEC_TRUE : IEC_FALSE);
    PYTHON_GEAR_body__(&g);
    if (IEC_GET(g.TRIGGER_NOW)) at.push_back(i + 1);
  }
  EXPECT_TRUE(at.empty());
  EXPECT_EQ(IEC_GET(g.CALL_COUNT), 0);
  EXPECT_EQ(IEC_GET(g.EVALUATOR.LATCHED), IEC_FALSE);
}

TEST_F(Blocks, LoweringPeriodBelowTheCountDelaysTheWrapPastTheUint16Range) {
  PYTHON_GEAR g = gear(10, true);
  EXPECT_TRUE(triggers(g, 6).empty());  // CALL_COUNT 6
  IEC_SET(g.PERIOD, UINT{4});
  // CALL_COUNT runs 7 ... 65535, 0, 1, 2, and INCREMENTED reaches 4 at 3.
  std::vector<int> at = triggers(g, 70000);
  ASSERT_FALSE(at.empty());
  EXPECT_EQ(at.front(), (65536 - 6) + 4);
}

TEST_F(Blocks, GearCopiesTheEvaluatorsOutputsAndForcedCellsStayForced) {
  PYTHON_GEAR g = gear(3, true);
  force(g.EVALUATOR.SOURCE, iec::makeString("forced source"));
  force(g.CALL_COUNT, UINT{2});  // held at PERIOD - 1: every execution wraps
  PYTHON_GEAR_body__(&g);
  EXPECT_EQ(IEC_GET(g.CALL_COUNT), 2);
  EXPECT_EQ(IEC_GET(g.TRIGGER_NOW), IEC_TRUE);
  EXPECT_EQ(text(g.EVALUATOR.PENDING), "forced source");
  force(g.EVALUATOR.REPLY, iec::makeString("r"));
  force(g.EVALUATOR.DONE, IEC_TRUE);
  PYTHON_GEAR_body__(&g);
  EXPECT_EQ(text(g.REPLY), "r");
  EXPECT_EQ(IEC_GET(g.DONE), IEC_TRUE);
}

}  // namespace
}  // namespace bridge_test
