// The lock-based 64-bit compare-exchange (the fallback on ports without a native 64-bit
// instruction) against the same contract as the exported helper; it also shows that the
// load-time constructor prepared Atomic64CS.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/gates.h"

namespace {

struct Case {
  int64_t initial, compared, exchange, after;
};

TEST(CompareExchange64Locked, ComparesAllSixtyFourBits) {
  const Case cases[] = {
      {42, 42, -7, -7},
      {int64_t(1) << 32 | 5, 5, 9, int64_t(1) << 32 | 5},  // upper half differs
      {5, int64_t(1) << 32 | 5, 9, 5},
      {INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN},
  };
  for (const Case& c : cases) {
    int64_t word = c.initial;
    EXPECT_EQ(runtime::compareExchange64Locked(&word, c.compared, c.exchange), c.initial);
    EXPECT_EQ(word, c.after);
    word = c.initial;
    EXPECT_EQ(AtomicCompareExchange64(&word, c.compared, c.exchange), c.initial);
    EXPECT_EQ(word, c.after) << "native and locked helpers agree";
  }
}

TEST(CompareExchange64Locked, ConcurrentIncrementsAllLandWithLockFreeReaders) {
  int64_t word = int64_t(3) << 33;
  constexpr int kThreads = 4, kIncrements = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        int64_t seen = std::atomic_ref<int64_t>(word).load();
        while (runtime::compareExchange64Locked(&word, seen, seen + 1) != seen)
          seen = std::atomic_ref<int64_t>(word).load();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(word, (int64_t(3) << 33) + kThreads * kIncrements);
}

}  // namespace
