// Blocks running on one thread while another writes the cycle clock and forces cells, as the
// cycle thread and a host forcing thread do. Under ThreadSanitizer this shows every access to
// cells and to __CURRENT_TIME is race-free; afterwards the blocks keep working by their rules.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "iec/standard_blocks.h"
#include "tests/iec/iec_test_util.h"

namespace {

constexpr int kExecutions = 20000;
constexpr int kMinForcedRounds = 1000;  // overlap is guaranteed whatever the scheduler does

TEST(BlockConcurrency, BodiesStayRaceFreeAgainstForcingAndClockWrites) {
  TON t{};
  CTD c{};
  TON_init__(&t, IEC_FALSE);
  CTD_init__(&c, IEC_FALSE);
  IEC_SET(t.PT, seconds(0, 50000000));
  IEC_SET(c.PV, INT{1000});
  IEC_SET(c.LD, IEC_TRUE);
  CTD_body__(&c);
  IEC_SET(c.LD, IEC_FALSE);

  std::atomic<bool> done{false};
  std::atomic<int> forcedRounds{0};
  std::thread host([&] {
    // Forces an output and a counter value, steps the clock by 1 ms, releases the forces.
    int32_t ms = 0;
    while (!done.load()) {
      force(t.Q, IEC_TRUE);
      force(c.CV, INT{500});
      iec::store(__CURRENT_TIME, seconds(ms / 1000, (ms % 1000) * 1000000));
      ms = (ms + 1) % 1000000;
      unforce(t.Q);
      unforce(c.CV);
      forcedRounds.fetch_add(1);
    }
  });

  for (long i = 0; i < kExecutions || forcedRounds.load() < kMinForcedRounds; ++i) {
    IEC_SET(t.IN, static_cast<BOOL>((i / 7) % 2));
    TON_body__(&t);
    IEC_SET(c.CD, static_cast<BOOL>(i % 2));
    CTD_body__(&c);
  }
  done.store(true);
  host.join();

  // With nothing forced the blocks are back to their own rules.
  const INT cv = IEC_GET(c.CV);
  EXPECT_GE(cv, 0);
  EXPECT_LE(cv, 1000);
  IEC_SET(t.IN, IEC_FALSE);
  TON_body__(&t);
  EXPECT_EQ(IEC_GET(t.Q), IEC_FALSE);
  EXPECT_EQ(IEC_GET(t.PHASE), 0);
}

// R_TRIG reads CLK once per execution: with a host forcing CLK back and forth meanwhile, an
// execution that starts from M FALSE ends either at Q TRUE, M TRUE (the edge reported) or at
// Q FALSE, M FALSE (no edge yet). Q FALSE with M TRUE would be an edge lost for good, Q TRUE
// with M FALSE one reported twice.
TEST(BlockConcurrency, RTrigSeesEachForcedClkOnceAndNeverLosesAnEdge) {
  R_TRIG r{};
  R_TRIG_init__(&r, IEC_FALSE);
  std::atomic<bool> done{false};
  std::atomic<int> toggles{0};
  std::thread host([&] {
    for (BOOL v = IEC_TRUE; !done.load(std::memory_order_relaxed); v ^= IEC_TRUE) {
      force(r.CLK, v);
      toggles.fetch_add(1, std::memory_order_relaxed);
    }
  });
  long lost = 0, twice = 0, fromFalse = 0;
  for (long i = 0; i < 200000 || toggles.load() < 100000; ++i) {
    const bool before = IEC_GET(r.M) != IEC_FALSE;
    R_TRIG_body__(&r);
    const bool q = IEC_GET(r.Q) != IEC_FALSE, m = IEC_GET(r.M) != IEC_FALSE;
    if (!before) {
      ++fromFalse;
      if (!q && m) ++lost;
    }
    if (q && !m) ++twice;
    // Back to M FALSE half of the time, so that most executions can see an edge.
    if (i % 2) iec::store(r.M.value, IEC_FALSE);
  }
  done.store(true);
  host.join();
  EXPECT_GT(fromFalse, 0);
  EXPECT_EQ(lost, 0) << "of " << fromFalse << " executions from M FALSE";
  EXPECT_EQ(twice, 0);
}

}  // namespace
