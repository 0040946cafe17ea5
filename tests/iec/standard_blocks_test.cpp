// R_TRIG, TON and CTD: initialisation of nested records, the bodies' steps, EN freezing, and
// forced cells inside blocks. TON runs on a cycle time the tests step by hand.
// Single-threaded: the test thread plays the cycle.
#include "iec/standard_blocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/iec/iec_test_util.h"

namespace {

// ---- flag bytes of every cell of an instance, embedded blocks included --------------------

using FlagList = std::vector<std::pair<std::string, uint8_t*>>;

// The listed pointers aim into the instance itself, so the list is valid only while that block
// lives and stays where it is. `p` goes in front of every name, which lets an embedded block's
// cells be told apart from its owner's.
void addFlagsOf(R_TRIG& b, const std::string& p, FlagList& out) {
  out.insert(out.end(), {{p + "EN", &b.EN.flags}, {p + "ENO", &b.ENO.flags},
                         {p + "CLK", &b.CLK.flags}, {p + "Q", &b.Q.flags}, {p + "M", &b.M.flags}});
}
void addFlagsOf(TON& b, const std::string& p, FlagList& out) {
  out.insert(out.end(), {{p + "EN", &b.EN.flags}, {p + "ENO", &b.ENO.flags},
                         {p + "IN", &b.IN.flags}, {p + "PT", &b.PT.flags}, {p + "Q", &b.Q.flags},
                         {p + "ET", &b.ET.flags}, {p + "PHASE", &b.PHASE.flags},
                         {p + "LAST_IN", &b.LAST_IN.flags}, {p + "NOW", &b.NOW.flags},
                         {p + "STARTED_AT", &b.STARTED_AT.flags}});
}
void addFlagsOf(CTD& b, const std::string& p, FlagList& out) {
  // The order matters here: FlagsAreNeverCleared picks CV by its index, 6 (EN 0, ENO 1, CD 2, LD
  // 3, PV 4, Q 5, CV 6). A cell inserted before CV shifts that index.
  out.insert(out.end(), {{p + "EN", &b.EN.flags}, {p + "ENO", &b.ENO.flags},
                         {p + "CD", &b.CD.flags}, {p + "LD", &b.LD.flags}, {p + "PV", &b.PV.flags},
                         {p + "Q", &b.Q.flags}, {p + "CV", &b.CV.flags}});
  // The embedded block's cells come after CTD's own and get dotted names such as "CD_EDGE.M", the
  // form isEdgeMemory matches by its ".M" ending.
  addFlagsOf(b.CD_EDGE, p + "CD_EDGE.", out);
}
template <class Block>
FlagList flagsOf(Block& b) {
  FlagList out;
  addFlagsOf(b, "", out);
  return out;
}

// Names ending in "M" are the edge memories, retained whatever the retain argument says.
bool isEdgeMemory(const std::string& name) { return name == "M" || name.ends_with(".M"); }

// Runs Init on a zeroed instance and compares each flag byte for equality, not just the retain
// bit, so any other bit that Init set would fail too. A new block type needs its own addFlagsOf
// overload to be usable here.
template <class Block, void (*Init)(Block*, BOOL)>
void expectInitFlags(bool retain) {
  Block b{};
  Init(&b, retain ? IEC_TRUE : IEC_FALSE);
  for (auto& [name, flags] : flagsOf(b)) {
    uint8_t expected = (retain || isEdgeMemory(name)) ? RETAIN_FLAG : 0;
    EXPECT_EQ(*flags, expected) << name << " with retain " << retain;
  }
  EXPECT_EQ(IEC_GET(b.EN), IEC_TRUE);
  EXPECT_EQ(IEC_GET(b.ENO), IEC_TRUE);
}

TEST(BlockInit, RetainFalseMarksOnlyEdgeMemories) {
  expectInitFlags<R_TRIG, R_TRIG_init__>(false);
  // No cell name of TON is "M" or ends in ".M" (LAST_IN holds its previous input), so with retain
  // FALSE all its flag bytes are expected to be 0.
  expectInitFlags<TON, TON_init__>(false);
  expectInitFlags<CTD, CTD_init__>(false);
}

TEST(BlockInit, RetainTrueMarksEveryCellOfNestedBlocks) {
  expectInitFlags<R_TRIG, R_TRIG_init__>(true);
  expectInitFlags<TON, TON_init__>(true);
  expectInitFlags<CTD, CTD_init__>(true);
}

TEST(BlockInit, FlagsAreNeverCleared) {
  CTD c{};
  auto flags = flagsOf(c);
  // Each flag byte starts with a bit that init has no business with. An init that assigned the
  // byte instead of adding RETAIN_FLAG to it would lose this bit.
  for (auto& [name, f] : flags) *f = DEBUG_FLAG;
  *flags[6].second |= FORCE_FLAG;  // CV
  CTD_init__(&c, IEC_FALSE);
  for (auto& [name, f] : flags) {
    EXPECT_TRUE(*f & DEBUG_FLAG) << name;
    EXPECT_EQ((*f & RETAIN_FLAG) != 0, isEdgeMemory(name)) << name;
  }
  EXPECT_TRUE(c.CV.flags & FORCE_FLAG);
}

TEST(BlockInit, ForcedCellsGetTheInitialValueAndStayForced) {
  CTD c{};
  CTD_init__(&c, IEC_FALSE);
  // The forced values all differ from the initial ones (CV 0, EN TRUE, M FALSE), so the second
  // init has to write through the force to pass. Its retain argument is TRUE, hence both flags are
  // expected afterwards.
  force(c.CV, INT{5});
  force(c.EN, IEC_FALSE);
  force(c.CD_EDGE.M, IEC_TRUE);
  CTD_init__(&c, IEC_TRUE);
  EXPECT_EQ(IEC_GET(c.CV), 0);
  EXPECT_EQ(IEC_GET(c.EN), IEC_TRUE);
  EXPECT_EQ(IEC_GET(c.CD_EDGE.M), IEC_FALSE);
  EXPECT_EQ(c.CV.flags, FORCE_FLAG | RETAIN_FLAG);
  EXPECT_EQ(c.EN.flags, FORCE_FLAG | RETAIN_FLAG);
  EXPECT_EQ(c.CD_EDGE.M.flags, FORCE_FLAG | RETAIN_FLAG);
}

TEST(BlockInit, ReinitialisingResetsAllState) {
  // The timer starts at 50 s with a PT of 1 s and is elapsed at 52 s, so its state cells have
  // moved away from their initial values before it is initialised again.
  setCycleTime(seconds(50));
  TON t{}, fresh{};
  TON_init__(&t, IEC_FALSE);
  TON_init__(&fresh, IEC_FALSE);
  IEC_SET(t.PT, seconds(1));
  IEC_SET(t.IN, IEC_TRUE);
  TON_body__(&t);
  setCycleTime(seconds(52));
  TON_body__(&t);
  ASSERT_EQ(IEC_GET(t.Q), IEC_TRUE);
  TON_init__(&t, IEC_FALSE);
  // Comparing the bytes with an instance that never ran covers values and flags together,
  // including internal cells such as NOW and STARTED_AT that a check of the outputs would miss.
  EXPECT_EQ(std::memcmp(&t, &fresh, sizeof(TON)), 0);
  // The cycle time is global and this test has no fixture to reset it, so it is put back to zero
  // here for the tests that follow.
  setCycleTime(seconds(0));
}

// ---- R_TRIG -------------------------------------------------------------------------------

class RTrig : public ::testing::Test {
 protected:
  void SetUp() override { R_TRIG_init__(&r, IEC_FALSE); }
  BOOL run(BOOL clk) {
    IEC_SET(r.CLK, clk);
    R_TRIG_body__(&r);
    return IEC_GET(r.Q);
  }
  R_TRIG r{};
};

TEST_F(RTrig, QIsTrueForExactlyOneExecutionPerRisingEdge) {
  const BOOL clk[] = {0, 1, 1, 1, 0, 0, 1, 0, 1};
  // Q is TRUE at indexes 1, 6 and 8, where CLK is 1 and the execution before had 0. The held 1s at
  // indexes 2 and 3 give nothing.
  const BOOL q[] = {0, 1, 0, 0, 0, 0, 1, 0, 1};
  for (size_t i = 0; i < std::size(clk); ++i) EXPECT_EQ(run(clk[i]), q[i]) << "execution " << i;
}

// Init leaves M FALSE, which counts as a previous CLK of FALSE.
TEST_F(RTrig, ClkTrueAtFirstExecutionIsAnEdge) { EXPECT_EQ(run(IEC_TRUE), IEC_TRUE); }

TEST_F(RTrig, RestoredMemoryTrueSuppressesTheFirstEdge) {
  r.M.value = IEC_TRUE;  // as the retain restore leaves it after start-up
  EXPECT_EQ(run(IEC_TRUE), IEC_FALSE);
}

TEST_F(RTrig, AnyNonZeroClkIsTrue) {
  EXPECT_EQ(run(7), IEC_TRUE);
  // M holds exactly IEC_TRUE, not the 7 that CLK was given, and the second run sees no edge
  // because M is already TRUE.
  EXPECT_EQ(IEC_GET(r.M), IEC_TRUE);
  EXPECT_EQ(run(7), IEC_FALSE);
}

TEST_F(RTrig, EnFalseChangesOnlyEno) {
  IEC_SET(r.EN, IEC_FALSE);
  IEC_SET(r.CLK, IEC_TRUE);
  R_TRIG_body__(&r);
  EXPECT_EQ(IEC_GET(r.ENO), IEC_FALSE);
  EXPECT_EQ(IEC_GET(r.Q), IEC_FALSE);
  // Since M stays FALSE while disabled, the edge is postponed rather than lost: the first enabled
  // execution with CLK still TRUE reports it.
  EXPECT_EQ(IEC_GET(r.M), IEC_FALSE);
  IEC_SET(r.EN, IEC_TRUE);
  EXPECT_EQ(run(IEC_TRUE), IEC_TRUE);
  EXPECT_EQ(IEC_GET(r.ENO), IEC_TRUE);
}

// ---- TON ----------------------------------------------------------------------------------

class Ton : public ::testing::Test {
 protected:
  void SetUp() override {
    setCycleTime(seconds(0));
    TON_init__(&t, IEC_FALSE);
  }
  void TearDown() override { setCycleTime(seconds(0)); }
  // One execution in a cycle that starts at `now`.
  void run(BOOL in, IEC_TIME now) {
    IEC_SET(t.IN, in);
    // The body takes the time from the global clock, not from an argument, so the clock has to be
    // stepped before the call.
    setCycleTime(now);
    TON_body__(&t);
  }
  // The phases as these tests see them: 0 is idle, 1 is timing and 2 is elapsed. `where` names the
  // step in the failure message, as one test calls this several times.
  void expectState(SINT phase, BOOL q, IEC_TIME et, const char* where) {
    EXPECT_EQ(IEC_GET(t.PHASE), phase) << where;
    EXPECT_EQ(IEC_GET(t.Q), q) << where;
    EXPECT_EQ(IEC_GET(t.ET), et) << where;
  }
  TON t{};
};

TEST_F(Ton, TimesFromTheRisingEdgeAndHoldsEtAtPt) {
  IEC_SET(t.PT, seconds(1));
  run(IEC_TRUE, seconds(10, 900000000));
  expectState(1, IEC_FALSE, seconds(0), "edge");
  EXPECT_EQ(IEC_GET(t.STARTED_AT), seconds(10, 900000000));
  // 11.1 s minus 10.9 s: the nanoseconds alone give 100000000 - 900000000, below zero, so one
  // second is borrowed and ET becomes {0, 200000000}.
  run(IEC_TRUE, seconds(11, 100000000));
  expectState(1, IEC_FALSE, seconds(0, 200000000), "timing, nanosecond borrow");
  run(IEC_TRUE, seconds(11, 899999999));
  expectState(1, IEC_FALSE, seconds(0, 999999999), "one nanosecond short");
  run(IEC_TRUE, seconds(11, 900000000));
  expectState(2, IEC_TRUE, seconds(1), "elapsed exactly at STARTED_AT + PT");
  // 489.1 s have passed since the start, yet ET stays at PT.
  run(IEC_TRUE, seconds(500));
  expectState(2, IEC_TRUE, seconds(1), "stays elapsed");
  run(IEC_FALSE, seconds(501));
  expectState(0, IEC_FALSE, seconds(0), "IN fell");
}

// PT keeps its initial zero. The edge execution only enters phase 1 and records the start; the
// comparison with PT comes one execution later, so Q can't rise together with IN.
TEST_F(Ton, PtZeroElapsesOnTheExecutionAfterTheEdge) {
  run(IEC_TRUE, seconds(3));
  expectState(1, IEC_FALSE, seconds(0), "edge execution");
  run(IEC_TRUE, seconds(3));  // even with no time passed
  expectState(2, IEC_TRUE, seconds(0), "next execution");
}

TEST_F(Ton, InFalseWhileTimingResetsToIdle) {
  IEC_SET(t.PT, seconds(10));
  run(IEC_TRUE, seconds(0));
  run(IEC_TRUE, seconds(4));
  expectState(1, IEC_FALSE, seconds(4), "timing");
  run(IEC_FALSE, seconds(5));
  expectState(0, IEC_FALSE, seconds(0), "IN fell");
  run(IEC_TRUE, seconds(6));
  EXPECT_EQ(IEC_GET(t.STARTED_AT), seconds(6)) << "a new edge restarts from its own time";
}

TEST_F(Ton, InHeldTrueDoesNotRestartAfterTheFirstEdge) {
  IEC_SET(t.PT, seconds(2));
  run(IEC_TRUE, seconds(0));
  run(IEC_TRUE, seconds(2));
  ASSERT_EQ(IEC_GET(t.Q), IEC_TRUE);
  for (int s = 3; s < 8; ++s) run(IEC_TRUE, seconds(s));
  EXPECT_EQ(IEC_GET(t.STARTED_AT), seconds(0));
  expectState(2, IEC_TRUE, seconds(2), "held");
}

TEST_F(Ton, PtChangedWhileTimingTakesEffectAtTheNextExecution) {
  IEC_SET(t.PT, seconds(5));
  run(IEC_TRUE, seconds(10));
  run(IEC_TRUE, seconds(11));
  expectState(1, IEC_FALSE, seconds(1), "timing to 5 s");
  // The start at 10 s is kept, so the new end is 11.5 s: 11.4 s is still short with ET 1.4 s, and
  // 11.5 s elapses.
  IEC_SET(t.PT, seconds(1, 500000000));
  run(IEC_TRUE, seconds(11, 400000000));
  expectState(1, IEC_FALSE, seconds(1, 400000000), "short of the new PT");
  run(IEC_TRUE, seconds(11, 500000000));
  expectState(2, IEC_TRUE, seconds(1, 500000000), "elapsed on the new PT");
}

TEST_F(Ton, PtChangedAfterElapsingWaitsForInToFall) {
  IEC_SET(t.PT, seconds(1));
  run(IEC_TRUE, seconds(0));
  run(IEC_TRUE, seconds(1));
  ASSERT_EQ(IEC_GET(t.PHASE), 2);
  IEC_SET(t.PT, seconds(10));
  run(IEC_TRUE, seconds(2));
  expectState(2, IEC_TRUE, seconds(1), "old PT kept while elapsed");
  run(IEC_FALSE, seconds(3));
  run(IEC_TRUE, seconds(4));
  run(IEC_TRUE, seconds(5));
  expectState(1, IEC_FALSE, seconds(1), "new PT after IN fell and rose");
  // The second run started at 4 s, so the PT of 10 s ends at 14 s.
  run(IEC_TRUE, seconds(14));
  expectState(2, IEC_TRUE, seconds(10), "elapsed on the new PT");
}

TEST_F(Ton, EnFalseFreezesEverythingButEno) {
  IEC_SET(t.PT, seconds(2));
  run(IEC_TRUE, seconds(0));
  run(IEC_TRUE, seconds(1));
  // A snapshot of the running timer. Cells that may differ later (EN, ENO, IN) are copied over
  // from `t` before the comparison, so what remains must match byte for byte.
  TON before = t;
  IEC_SET(t.EN, IEC_FALSE);
  before.EN = t.EN;
  run(IEC_FALSE, seconds(5));
  run(IEC_TRUE, seconds(9));
  EXPECT_EQ(IEC_GET(t.ENO), IEC_FALSE);
  before.ENO = t.ENO;
  before.IN = t.IN;  // written by the caller, not by the block
  EXPECT_EQ(std::memcmp(&before, &t, sizeof(TON)), 0) << "a frozen timer changed state";
  IEC_SET(t.EN, IEC_TRUE);
  // The fall of IN at 5 s went unseen, so LAST_IN is still TRUE and no new edge is found. The
  // timer counts from 0 s, and 9 s is past the PT of 2 s.
  run(IEC_TRUE, seconds(9));
  expectState(2, IEC_TRUE, seconds(2), "resumes timing from the original start");
  EXPECT_EQ(IEC_GET(t.ENO), IEC_TRUE);
}

TEST_F(Ton, InRisingWhileDisabledStartsAtTheFirstEnabledExecution) {
  IEC_SET(t.PT, seconds(3));
  IEC_SET(t.EN, IEC_FALSE);
  run(IEC_TRUE, seconds(1));
  run(IEC_TRUE, seconds(2));
  EXPECT_EQ(IEC_GET(t.LAST_IN), IEC_FALSE);
  EXPECT_EQ(IEC_GET(t.NOW), seconds(0));
  IEC_SET(t.EN, IEC_TRUE);
  run(IEC_TRUE, seconds(4));
  expectState(1, IEC_FALSE, seconds(0), "starts now");
  EXPECT_EQ(IEC_GET(t.STARTED_AT), seconds(4));
  run(IEC_TRUE, seconds(7));
  expectState(2, IEC_TRUE, seconds(3), "elapsed 3 s after enabling");
}

TEST_F(Ton, ClockSteppingBackGivesNegativeEtAndDelaysQ) {
  IEC_SET(t.PT, seconds(10));
  run(IEC_TRUE, seconds(100));
  run(IEC_TRUE, seconds(95, 500000000));
  // 95.5 s minus 100 s is -4.5 s, held as {-4, -500000000}: both fields carry the sign.
  expectState(1, IEC_FALSE, seconds(-4, -500000000), "clock behind the start");
  run(IEC_TRUE, seconds(109, 999999999));
  expectState(1, IEC_FALSE, seconds(9, 999999999), "still short of STARTED_AT + PT");
  run(IEC_TRUE, seconds(110));
  expectState(2, IEC_TRUE, seconds(10), "elapsed at STARTED_AT + PT");
}

TEST_F(Ton, ForcedOutputKeepsItsValueWhileTheTimerRuns) {
  IEC_SET(t.PT, seconds(1));
  force(t.Q, IEC_FALSE);
  run(IEC_TRUE, seconds(0));
  run(IEC_TRUE, seconds(1));
  // The force holds back Q alone; PHASE and ET go on to the elapsed state.
  expectState(2, IEC_FALSE, seconds(1), "Q forced FALSE");
  force(t.Q, IEC_TRUE);
  run(IEC_FALSE, seconds(2));
  expectState(0, IEC_TRUE, seconds(0), "Q forced TRUE");
}

TEST_F(Ton, ForcedInputDrivesTheTimer) {
  IEC_SET(t.PT, seconds(1));
  force(t.IN, IEC_TRUE);
  run(IEC_FALSE, seconds(0));  // the program's write of IN is skipped
  run(IEC_FALSE, seconds(1));
  expectState(2, IEC_TRUE, seconds(1), "timed on the forced IN");
}

// ---- CTD ----------------------------------------------------------------------------------

class Ctd : public ::testing::Test {
 protected:
  void SetUp() override { CTD_init__(&c, IEC_FALSE); }
  void run(BOOL cd, BOOL ld) {
    IEC_SET(c.CD, cd);
    IEC_SET(c.LD, ld);
    CTD_body__(&c);
  }
  // Loads PV with a one-execution pulse on LD. CD is FALSE in both runs, so the edge memory ends
  // FALSE and the next run with CD TRUE counts.
  void load(INT pv) {
    IEC_SET(c.PV, pv);
    run(IEC_FALSE, IEC_TRUE);
    run(IEC_FALSE, IEC_FALSE);
  }
  CTD c{};
};

TEST_F(Ctd, ThirdEdgeFromThreeReachesZeroAndQInTheSameExecution) {
  load(3);
  EXPECT_EQ(IEC_GET(c.CV), 3);
  EXPECT_EQ(IEC_GET(c.Q), IEC_FALSE);
  // The fourth and fifth edges find CV at 0 and leave it there, so the count stops at zero instead
  // of going negative.
  const INT expectedCv[] = {2, 1, 0, 0, 0};
  for (INT cv : expectedCv) {
    run(IEC_TRUE, IEC_FALSE);
    EXPECT_EQ(IEC_GET(c.CV), cv);
    EXPECT_EQ(IEC_GET(c.Q), cv == 0 ? IEC_TRUE : IEC_FALSE) << "CV " << cv;
    run(IEC_FALSE, IEC_FALSE);
    EXPECT_EQ(IEC_GET(c.CV), cv) << "a falling edge does not count";
  }
}

TEST_F(Ctd, CdHeldCountsOnce) {
  load(3);
  for (int i = 0; i < 4; ++i) run(IEC_TRUE, IEC_FALSE);
  EXPECT_EQ(IEC_GET(c.CV), 2);
}

TEST_F(Ctd, LdHeldReloadsEveryExecutionAndEdgesDoNotCount) {
  IEC_SET(c.PV, 3);
  for (int i = 0; i < 3; ++i) {
    // Each pass brings a fresh rising edge of CD while LD is TRUE. If the edge counted as well, CV
    // would read 2 here.
    run(IEC_TRUE, IEC_TRUE);
    EXPECT_EQ(IEC_GET(c.CV), 3);
    run(IEC_FALSE, IEC_TRUE);
    EXPECT_EQ(IEC_GET(c.CV), 3);
  }
  IEC_SET(c.PV, 7);
  run(IEC_TRUE, IEC_TRUE);
  EXPECT_EQ(IEC_GET(c.CV), 7);
  EXPECT_EQ(IEC_GET(c.Q), IEC_FALSE);
}

TEST_F(Ctd, NegativePvGivesQAndEdgesLeaveCv) {
  load(-2);
  EXPECT_EQ(IEC_GET(c.CV), -2);
  // Q is TRUE for any CV at or below zero, and an edge counts down only from a CV above zero.
  EXPECT_EQ(IEC_GET(c.Q), IEC_TRUE);
  for (int i = 0; i < 3; ++i) {
    run(IEC_TRUE, IEC_FALSE);
    run(IEC_FALSE, IEC_FALSE);
  }
  EXPECT_EQ(IEC_GET(c.CV), -2);
  EXPECT_EQ(IEC_GET(c.Q), IEC_TRUE);
}

TEST_F(Ctd, LowestPvDoesNotWrap) {
  // Counting down from -32768 would wrap a 16-bit value to 32767 and turn Q FALSE.
  load(INT16_MIN);
  run(IEC_TRUE, IEC_FALSE);
  EXPECT_EQ(IEC_GET(c.CV), INT16_MIN);
  EXPECT_EQ(IEC_GET(c.Q), IEC_TRUE);
}

TEST_F(Ctd, EnFalseFreezesCountAndEdgeMemory) {
  load(3);
  IEC_SET(c.EN, IEC_FALSE);
  run(IEC_TRUE, IEC_FALSE);
  EXPECT_EQ(IEC_GET(c.ENO), IEC_FALSE);
  EXPECT_EQ(IEC_GET(c.CV), 3);
  // The embedded edge detector is not advanced while CTD is disabled, which is why a CD that is
  // still TRUE counts once after enabling, 3 to 2.
  EXPECT_EQ(IEC_GET(c.CD_EDGE.M), IEC_FALSE);
  IEC_SET(c.EN, IEC_TRUE);
  run(IEC_TRUE, IEC_FALSE);  // the edge that came while disabled is seen now
  EXPECT_EQ(IEC_GET(c.CV), 2);
}

TEST_F(Ctd, ForcedCvIsNotCounted) {
  load(3);
  force(c.CV, INT{1});
  // This edge is used up although CV is forced: CV stays 1 and the edge is not made good later.
  run(IEC_TRUE, IEC_FALSE);
  EXPECT_EQ(IEC_GET(c.CV), 1);
  EXPECT_EQ(IEC_GET(c.Q), IEC_FALSE);
  // Releasing the force leaves the value 1 in the cell, not the 3 from before. CD then has to fall
  // before the next edge takes CV from 1 to 0.
  unforce(c.CV);
  run(IEC_FALSE, IEC_FALSE);
  run(IEC_TRUE, IEC_FALSE);
  EXPECT_EQ(IEC_GET(c.CV), 0);
  EXPECT_EQ(IEC_GET(c.Q), IEC_TRUE);
}

}  // namespace
