// The request exchange between request blocks on a stepped cycle thread and host calls of
// PythonIterator on threads of their own, over the real Python gates: hand-out and wake-up,
// replies, NUL termination, the lock the cycle only tries, two blocks on one slot, shutdown.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/python_bridge/bridge_harness.h"

namespace bridge_test {
namespace {

using Exchange = BridgeFixture;

// Posts `source` from block b in one locked cycle (b must be idle with START low) and returns
// the host call that receives it.
HostCall postAndTake(SteppedCycle& cycle, PYTHON_EVAL& b, std::string_view source,
                     std::optional<std::string> previousReply = std::nullopt) {
  HostCall host(std::move(previousReply));
  setSource(b, source);
  setStart(b, true);
  cycle.lockedStep([&] { PYTHON_EVAL_body__(&b); });
  return host;
}

TEST_F(Exchange, FirstCallBlocksUntilPostThenReturnsSourceAndIdentity) {
  PYTHON_EVAL b = newBlock();
  HostCall host(std::nullopt);
  cycle.lockedStep([&] { PYTHON_EVAL_body__(&b); });  // nothing latched: nothing posted
  EXPECT_FALSE(host.returnsWithin(kGrace));

  setSource(b, "6*7");
  setStart(b, true);
  cycle.lockedStep([&] { PYTHON_EVAL_body__(&b); });
  ASSERT_EQ(host.source(), "6*7");
  EXPECT_EQ(host.identity(), &b);
  EXPECT_EQ(IEC_GET(b.REQUEST_STATE), REQUEST_TAKEN);
  EXPECT_EQ(slot(), &b);
}

TEST_F(Exchange, RequestPostedInCycleWakesHostAtEndOfThatCycle) {
  PYTHON_EVAL b = newBlock();
  HostCall host(std::nullopt);
  setSource(b, "1");
  setStart(b, true);
  cycle.beginLocked();
  EXPECT_EQ(state(), PY_LOCKED_BY_CYCLE);
  cycle.blocks([&] { PYTHON_EVAL_body__(&b); });
  EXPECT_EQ(state(), PY_LOCKED_BY_CYCLE | PY_WAKE_HOST);
  EXPECT_EQ(IEC_GET(b.REQUEST_STATE), REQUEST_POSTED);
  // Posted, but the cycle still holds the lock: the host cannot take the request yet.
  EXPECT_FALSE(host.returnsWithin(kGrace));
  cycle.end();
  EXPECT_EQ(host.source(), "1");
}

TEST_F(Exchange, ReplyIsCollectedByFirstExecutionInALockedCycle) {
  PYTHON_EVAL b = newBlock();
  HostCall first = postAndTake(cycle, b, "6*7");
  ASSERT_EQ(first.source(), "6*7");
  HostCall second(std::string("42"));
  // The host replies, then waits for the next request.
  ASSERT_TRUE(handedIn(b, second));
  EXPECT_EQ(IEC_GET(b.REQUEST_STATE), REQUEST_REPLIED);
  EXPECT_EQ(slot(), nullptr);
  EXPECT_EQ(IEC_GET(b.DONE), IEC_FALSE);

  cycle.lockedStep([&] { PYTHON_EVAL_body__(&b); });
  EXPECT_EQ(IEC_GET(b.DONE), IEC_TRUE);
  EXPECT_EQ(text(b.REPLY), "42");
  EXPECT_EQ(IEC_GET(b.REQUEST_STATE), REQUEST_IDLE);
  EXPECT_EQ(IEC_GET(b.LATCHED), IEC_FALSE);
  shutdown();
  EXPECT_EQ(second.source(), std::nullopt);
}

struct ReplyCase {
  const char* name;
  std::optional<std::string> reply;
  std::string expected;
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

class ReplyLength : public BridgeFixture, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyLength, ReplyIsCutToTheStringCapacity) {
  const ReplyCase& c = GetParam();
  PYTHON_EVAL b = newBlock();
  HostCall first = postAndTake(cycle, b, "source");
  ASSERT_EQ(first.source(), "source");
  HostCall second(c.reply);
  ASSERT_TRUE(handedIn(b, second));
  cycle.lockedStep([&] { PYTHON_EVAL_body__(&b); });
  EXPECT_EQ(IEC_GET(b.DONE), IEC_TRUE);
  EXPECT_EQ(text(b.REPLY), c.expected);
  EXPECT_EQ(b.EXCHANGE.flags, 0);
  EXPECT_EQ(b.PENDING.flags, 0);
  EXPECT_EQ(text(b.PENDING), "source");  // the cell after EXCHANGE is untouched
  shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyLength,
    ::testing::Values(ReplyCase{"Of126", std::string(126, 'r'), std::string(126, 'r')},
                      ReplyCase{"Of127", std::string(125, 'r') + "xy", std::string(125, 'r') + "x"},
                      ReplyCase{"Of300", std::string(300, 'q'), std::string(126, 'q')},
                      ReplyCase{"Empty", std::string(), std::string()},
                      ReplyCase{"Null", std::nullopt, std::string()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Exchange, ShortReplyKeepsTheBodyBytesAfterIt) {
  PYTHON_EVAL b = newBlock();
  HostCall first = postAndTake(cycle, b, "abcdef");
  ASSERT_EQ(first.source(), "abcdef");
  HostCall second(std::string("XY"));
  ASSERT_TRUE(handedIn(b, second));
  cycle.lockedStep([&] { PYTHON_EVAL_body__(&b); });
  IEC_STRING reply = IEC_GET(b.REPLY);
  EXPECT_EQ(reply.len, 2);
  // "XY", then the NUL put after the source at hand-out, then the rest of the source.
  EXPECT_EQ(std::string(reply.body, 7), std::string("XYcdef\0", 7));
  shutdown();
}

TEST_F(Exchange, SourceOf126CharactersIsHandedOutWholeAndTerminated) {
  struct Guarded {
    PYTHON_EVAL b;
    unsigned char after[32];
  } g{};
  PYTHON_EVAL_init__(&g.b, IEC_FALSE);
  std::memset(g.after, 0xA5, sizeof g.after);
  // A traced EXCHANGE: its flag byte right after the full body is not zero, so a text read in
  // place would run on past the body.
  iec::addFlags(g.b.EXCHANGE.flags, DEBUG_FLAG);
  const std::string source(126, 's');
  HostCall host = postAndTake(cycle, g.b, source);
  ASSERT_EQ(host.source(), source);
  EXPECT_EQ(text(g.b.EXCHANGE), source);
  EXPECT_EQ(g.b.EXCHANGE.flags, DEBUG_FLAG);  // nothing was written into the flag byte
  EXPECT_EQ(text(g.b.PENDING), source);
  for (unsigned char c : g.after) EXPECT_EQ(c, 0xA5);
}

TEST_F(Exchange, ForcedExchangeIsHandedOutTerminatedAndNeverWritten) {
  PYTHON_EVAL b = newBlock();
  force(b.EXCHANGE, iec::makeString(std::string(126, 'F')));
  const iec::PlainCell<STRING> before = b.EXCHANGE;
  HostCall first = postAndTake(cycle, b, "ignored");
  // The post's copy into EXCHANGE is skipped: the host sees the forced text.
  ASSERT_EQ(first.source(), std::string(126, 'F'));
  EXPECT_EQ(std::memcmp(&before, &b.EXCHANGE, sizeof before), 0);
  HostCall second(std::string("reply"));
  ASSERT_TRUE(handedIn(b, second));
  EXPECT_EQ(std::memcmp(&before, &b.EXCHANGE, sizeof before), 0);
  cycle.lockedStep([&] { PYTHON_EVAL_body__(&b); });
  EXPECT_EQ(IEC_GET(b.DONE), IEC_TRUE);
  EXPECT_EQ(text(b.REPLY), std::string(126, 'F'));
  shutdown();
}

TEST_F(Exchange, ForcedLengthPastTheBodyIsHandedOutAsTheWholeBody) {
  PYTHON_EVAL b = newBlock();
  IEC_STRING odd = iec::makeString(std::string(126, 'L'));
  odd.len = 200;  // a forced value may carry any length byte
  force(b.EXCHANGE, odd);
  HostCall host = postAndTake(cycle, b, "x");
  EXPECT_EQ(host.source(), std::string(126, 'L'));
}

TEST_F(Exchange, HandedTextStaysUnchangedUntilTheNextCall) {
  PYTHON_EVAL b = newBlock();
  HostCall host(std::nullopt);
  setSource(b, "first");
  setStart(b, true);
  cycle.lockedStep([&] { PYTHON_EVAL_body__(&b); });
  ASSERT_TRUE(host.returned());
  ASSERT_EQ(host.source(), "first");
  // The debugger forces EXCHANGE while the host evaluates: the host's text does not move.
  force(b.EXCHANGE, iec::makeString("something else"));
  EXPECT_STREQ(host.raw(), "first");
}

TEST_F(Exchange, SourceIsTakenWhenTheTriggerLatchesNotAtThePost) {
  PYTHON_EVAL b = newBlock();
  ASSERT_EQ(LockPython(), 0);  // the host holds the lock for this cycle
  setSource(b, "at latch");
  setStart(b, true);
  EXPECT_FALSE(cycle.step([&] { PYTHON_EVAL_body__(&b); }));
  EXPECT_EQ(IEC_GET(b.LATCHED), IEC_TRUE);
  EXPECT_EQ(IEC_GET(b.REQUEST_STATE), REQUEST_IDLE);
  UnLockPython();
  setSource(b, "at post");
  HostCall host(std::nullopt);
  cycle.lockedStep([&] { PYTHON_EVAL_body__(&b); });
  EXPECT_EQ(host.source(), "at latch");
}

TEST_F(Exchange, HostHoldingTheLockMakesTheCycleSkipTheExchangeWithoutWaiting) {
  PYTHON_EVAL b = newBlock();
  ASSERT_EQ(LockPython(), 0);
  setSource(b, "x");
  setStart(b, true);
  // onCycle fails the test if the cycle waits for the lock.
  EXPECT_FALSE(cycle.begin());
  EXPECT_EQ(state(), 0u);
  cycle.blocks([&] { PYTHON_EVAL_body__(&b); });
  cycle.end();
  EXPECT_EQ(IEC_GET(b.REQUEST_STATE), REQUEST_IDLE);
  EXPECT_EQ(slot(), nullptr);
  EXPECT_FALSE(platform::semaphoreTryWait(python_wait_sem)) << "no wake-up without a post";
  // The lock is still the host's: the cycle did not release what it never took.
  EXPECT_FALSE(platform::semaphoreTryWait(python_sem));
  UnLockPython();

  HostCall host(std::nullopt);
  cycle.lockedStep([&] { PYTHON_EVAL_body__(&b); });
  EXPECT_EQ(host.source(), "x");
}

TEST_F(Exchange, ReplyWithoutATakenRequestIsIgnored) {
  PYTHON_EVAL b = newBlock();
  HostCall stray(std::string("stray"));
  EXPECT_FALSE(stray.returnsWithin(kGrace));
  setSource(b, "s");
  setStart(b, true);
  cycle.lockedStep([&] { PYTHON_EVAL_body__(&b); });
  EXPECT_EQ(stray.source(), "s");
  EXPECT_EQ(text(b.EXCHANGE), "s");
  EXPECT_EQ(IEC_GET(b.REQUEST_STATE), REQUEST_TAKEN);
}

TEST_F(Exchange, EvalDonePulsesAndEdgesAreLostWhileLatched) {
  PYTHON_EVAL b = newBlock();
  HostCall first = postAndTake(cycle, b, "s");
  ASSERT_EQ(first.source(), "s");
  EXPECT_EQ(IEC_GET(b.DONE), IEC_FALSE);
  // While the host evaluates, START falls and rises again: that edge is lost.
  setStart(b, false);
  cycle.lockedStep([&] { PYTHON_EVAL_body__(&b); });
  setStart(b, true);
  cycle.lockedStep([&] { PYTHON_EVAL_body__(&b); });
  EXPECT_EQ(IEC_GET(b.REQUEST_STATE), REQUEST_TAKEN);
  EXPECT_EQ(IEC_GET(b.LATCHED), IEC_TRUE);

  HostCall second(std::string("r1"));
  ASSERT_TRUE(handedIn(b, second));
  cycle.lockedStep([&] { PYTHON_EVAL_body__(&b); });  // collect with START TRUE
  EXPECT_EQ(IEC_GET(b.DONE), IEC_TRUE);
  EXPECT_EQ(IEC_GET(b.LATCHED), IEC_FALSE);
  cycle.lockedStep([&] { PYTHON_EVAL_body__(&b); });  // DONE holds while START stays TRUE
  EXPECT_EQ(IEC_GET(b.DONE), IEC_TRUE);
  EXPECT_EQ(IEC_GET(b.REQUEST_STATE), REQUEST_IDLE) << "the lost edge posted nothing";
  EXPECT_EQ(slot(), nullptr);
  EXPECT_FALSE(second.returnsWithin(kGrace));
  setStart(b, false);
  cycle.lockedStep([&] { PYTHON_EVAL_body__(&b); });
  EXPECT_EQ(IEC_GET(b.DONE), IEC_FALSE);

  // A new rising edge posts again (DONE stays FALSE); START already FALSE at the collect gives
  // a DONE pulse of exactly one execution.
  setStart(b, true);
  cycle.lockedStep([&] { PYTHON_EVAL_body__(&b); });
  ASSERT_EQ(second.source(), "s");
  setStart(b, false);
  HostCall third(std::string("r2"));
  ASSERT_TRUE(handedIn(b, third));
  std::vector<BOOL> done;
  for (int i = 0; i < 3; ++i) {
    cycle.lockedStep([&] { PYTHON_EVAL_body__(&b); });
    done.push_back(IEC_GET(b.DONE));
  }
  EXPECT_EQ(done, (std::vector<BOOL>{IEC_TRUE, IEC_FALSE, IEC_FALSE}));
  EXPECT_EQ(text(b.REPLY), "r2");
  shutdown();
}

TEST_F(Exchange, PollWithStartHeldProducesRequestAfterRequest) {
  PYTHON_EVAL p = newBlock();
  setSource(p, "poll");
  setStart(p, true);
  HostCall host(std::nullopt);
  cycle.lockedStep([&] { PYTHON_POLL_body__(&p); });
  ASSERT_EQ(host.source(), "poll");
  for (int round = 1; round <= 5; ++round) {
    const std::string reply = "reply " + std::to_string(round);
    HostCall next(reply);
  ASSERT_TRUE(handedIn(p, next));
    // The collect and the next post come in the same execution.
    cycle.lockedStep([&] { PYTHON_POLL_body__(&p); });
    EXPECT_EQ(IEC_GET(p.DONE), IEC_TRUE);
    EXPECT_EQ(text(p.REPLY), reply);
    ASSERT_EQ(next.source(), "poll");
    EXPECT_EQ(IEC_GET(p.REQUEST_STATE), REQUEST_TAKEN);
    // DONE falls at the next execution in a locked cycle that collects nothing.
    cycle.lockedStep([&] { PYTHON_POLL_body__(&p); });
    EXPECT_EQ(IEC_GET(p.DONE), IEC_FALSE);
    host = std::move(next);
  }
  shutdown();
}

TEST_F(Exchange, PollDoneStaysWhileTheCycleDoesNotHoldTheLock) {
  PYTHON_EVAL p = newBlock();
  HostCall first = postAndTake(cycle, p, "poll");
  ASSERT_EQ(first.source(), "poll");
  HostCall second(std::string("r"));
  ASSERT_TRUE(handedIn(p, second));
  cycle.lockedStep([&] { PYTHON_POLL_body__(&p); });
  ASSERT_EQ(IEC_GET(p.DONE), IEC_TRUE);
  ASSERT_EQ(second.source(), "poll");
  ASSERT_EQ(LockPython(), 0);
  EXPECT_FALSE(cycle.step([&] { PYTHON_POLL_body__(&p); }));
  EXPECT_EQ(IEC_GET(p.DONE), IEC_TRUE);
  UnLockPython();
  cycle.lockedStep([&] { PYTHON_POLL_body__(&p); });
  EXPECT_EQ(IEC_GET(p.DONE), IEC_FALSE);
}

TEST_F(Exchange, DisabledBlockChangesOnlyEnoAndCollectsWhenEnabledAgain) {
  PYTHON_EVAL b = newBlock();
  HostCall first = postAndTake(cycle, b, "s");
  ASSERT_EQ(first.source(), "s");
  IEC_SET(b.EN, IEC_FALSE);
  PYTHON_EVAL snapshot = b;
  cycle.lockedStep([&] { PYTHON_EVAL_body__(&b); });
  EXPECT_EQ(IEC_GET(b.ENO), IEC_FALSE);
  snapshot.ENO = b.ENO;
  EXPECT_EQ(std::memcmp(&snapshot, &b, sizeof b), 0);

  // The host still answers the request posted before; the block collects once enabled.
  HostCall second(std::string("late"));
  ASSERT_TRUE(handedIn(b, second));
  EXPECT_EQ(IEC_GET(b.REQUEST_STATE), REQUEST_REPLIED);
  cycle.lockedStep([&] { PYTHON_EVAL_body__(&b); });
  EXPECT_EQ(IEC_GET(b.DONE), IEC_FALSE);
  IEC_SET(b.EN, IEC_TRUE);
  cycle.lockedStep([&] { PYTHON_EVAL_body__(&b); });
  EXPECT_EQ(IEC_GET(b.ENO), IEC_TRUE);
  EXPECT_EQ(IEC_GET(b.DONE), IEC_TRUE);
  EXPECT_EQ(text(b.REPLY), "late");
  shutdown();
}

TEST_F(Exchange, SecondBlockWaitsItsTurnAndRepliesAreNotMixedUp) {
  PYTHON_EVAL a = newBlock();
  PYTHON_EVAL b = newBlock();
  setSource(a, "from a");
  setSource(b, "from b");
  setStart(a, true);
  setStart(b, true);
  HostCall first(std::nullopt);
  auto scan = [&] {
    PYTHON_EVAL_body__(&a);
    PYTHON_EVAL_body__(&b);
  };
  cycle.lockedStep(scan);
  ASSERT_EQ(first.source(), "from a");
  EXPECT_EQ(first.identity(), &a);
  // b found the slot busy: its trigger stays latched, nothing of a's request was touched.
  EXPECT_EQ(IEC_GET(b.LATCHED), IEC_TRUE);
  EXPECT_EQ(IEC_GET(b.REQUEST_STATE), REQUEST_IDLE);
  EXPECT_EQ(text(a.EXCHANGE), "from a");
  EXPECT_EQ(py_ext::nextInLine(), &b);
  cycle.lockedStep(scan);
  EXPECT_EQ(IEC_GET(b.REQUEST_STATE), REQUEST_IDLE);

  HostCall second(std::string("for a"));
  ASSERT_TRUE(handedIn(a, second));
  cycle.lockedStep(scan);  // a collects, b posts
  ASSERT_EQ(second.source(), "from b");
  EXPECT_EQ(second.identity(), &b);
  HostCall third(std::string("for b"));
  ASSERT_TRUE(handedIn(b, third));
  cycle.lockedStep(scan);
  EXPECT_EQ(text(a.REPLY), "for a");
  EXPECT_EQ(text(b.REPLY), "for b");
  EXPECT_EQ(IEC_GET(a.DONE), IEC_TRUE);
  EXPECT_EQ(IEC_GET(b.DONE), IEC_TRUE);
  shutdown();
}

TEST_F(Exchange, PollingBlockCannotKeepTheSlotFromAWaitingBlock) {
  PYTHON_EVAL p = newBlock();  // scanned first, START held: would re-post at every collect
  PYTHON_EVAL e = newBlock();
  setSource(p, "poll");
  setSource(e, "eval");
  setStart(p, true);
  auto scan = [&] {
    PYTHON_POLL_body__(&p);
    PYTHON_EVAL_body__(&e);
  };
  HostCall host(std::nullopt);
  cycle.lockedStep(scan);
  ASSERT_EQ(host.source(), "poll");
  setStart(e, true);
  cycle.lockedStep(scan);
  std::vector<std::string> served;
  for (int round = 0; round < 4; ++round) {
    PYTHON_EVAL* answered = slot();  // the block whose request the host holds
    ASSERT_NE(answered, nullptr);
    HostCall next("reply " + std::to_string(round));
    ASSERT_TRUE(handedIn(*answered, next));
    cycle.lockedStep(scan);
    served.push_back(next.source().value_or("<null>"));
    host = std::move(next);
  }
  EXPECT_EQ(served, (std::vector<std::string>{"eval", "poll", "poll", "poll"}));
  EXPECT_EQ(text(e.REPLY), "reply 1");
  EXPECT_EQ(text(p.REPLY), "reply 3");
  shutdown();
}

TEST_F(Exchange, BlockNextInLineThatStopsRunningGivesUpItsPlace) {
  PYTHON_EVAL p = newBlock();
  PYTHON_EVAL e = newBlock();
  setSource(p, "poll");
  setSource(e, "eval");
  setStart(p, true);
  setStart(e, true);
  bool eRuns = true;
  auto scan = [&] {
    PYTHON_POLL_body__(&p);
    if (eRuns) PYTHON_EVAL_body__(&e);
  };
  HostCall host(std::nullopt);
  cycle.lockedStep(scan);
  ASSERT_EQ(host.source(), "poll");
  ASSERT_EQ(py_ext::nextInLine(), &e);
  eRuns = false;  // the program no longer calls e
  HostCall next(std::string("r"));
  ASSERT_TRUE(handedIn(p, next));
  cycle.lockedStep(scan);  // p collects; the slot is e's, but e does not come
  EXPECT_FALSE(next.returnsWithin(kGrace));
  EXPECT_EQ(py_ext::nextInLine(), nullptr);
  cycle.lockedStep(scan);  // now p posts again
  EXPECT_EQ(next.source(), "poll");
  EXPECT_EQ(IEC_GET(e.LATCHED), IEC_TRUE) << "e's trigger is still latched, not lost";
  shutdown();
}

TEST_F(Exchange, GearEvaluatesThroughTheExchangeAndCopiesTheReply) {
  PYTHON_GEAR g{};
  PYTHON_GEAR_init__(&g, IEC_FALSE);
  IEC_SET(g.PERIOD, UINT{2});
  IEC_SET(g.START, IEC_TRUE);
  IEC_SET(g.SOURCE, iec::makeString("gear source"));
  HostCall first(std::nullopt);
  cycle.lockedStep([&] { PYTHON_GEAR_body__(&g); });  // no wrap yet
  EXPECT_FALSE(first.returnsWithin(kGrace));
  cycle.lockedStep([&] { PYTHON_GEAR_body__(&g); });  // wrap: the evaluator posts
  ASSERT_EQ(first.source(), "gear source");
  EXPECT_EQ(first.identity(), &g.EVALUATOR);
  HostCall second(std::string("geared"));
  ASSERT_TRUE(handedIn(g.EVALUATOR, second));
  cycle.lockedStep([&] { PYTHON_GEAR_body__(&g); });
  EXPECT_EQ(IEC_GET(g.DONE), IEC_TRUE);
  EXPECT_EQ(text(g.REPLY), "geared");
  // The next execution wraps again: its pulse posts anew and DONE falls with the post.
  cycle.lockedStep([&] { PYTHON_GEAR_body__(&g); });
  EXPECT_EQ(IEC_GET(g.DONE), IEC_FALSE);
  shutdown();
}

TEST_F(Exchange, ShutdownWhileTheHostWaitsReturnsNullAndLaterCallsReturnAtOnce) {
  HostCall waiting(std::nullopt);
  EXPECT_FALSE(waiting.returnsWithin(kGrace));
  __cleanup_py_ext();
  EXPECT_EQ(waiting.source(), std::nullopt);
  EXPECT_EQ(state(), PY_SHUTDOWN);
  // Later calls do not touch the lock: they return even while someone holds it.
  ASSERT_EQ(LockPython(), 0);
  for (int i = 0; i < 3; ++i) {
    HostCall later(std::string("reply"));
    ASSERT_TRUE(later.returnsWithin(5s));
    EXPECT_EQ(later.source(), std::nullopt);
  }
  UnLockPython();
  closeGates();
  HostCall afterClose(std::nullopt);
  EXPECT_EQ(afterClose.source(), std::nullopt);
}

TEST_F(Exchange, ClosedGatesEndTheHostLoopWithNull) {
  closeGates();  // stopped without the shutdown mark: the waits fail
  HostCall host(std::nullopt);
  EXPECT_EQ(host.source(), std::nullopt);
}

TEST_F(Exchange, StartUpClearsAStaleSlotAndState) {
  PYTHON_EVAL b = newBlock();
  HostCall host = postAndTake(cycle, b, "s");
  ASSERT_EQ(host.source(), "s");
  shutdown();
  SetUp();  // a new run: new gates and the bridge's start-up
  EXPECT_EQ(state(), 0u);
  EXPECT_EQ(slot(), nullptr);
  EXPECT_EQ(py_ext::nextInLine(), nullptr);
}

}  // namespace
}  // namespace bridge_test
