// Conformance of the platform's binary semaphore: counts, lost releases, close semantics,
// stale handles, lost wake-ups, and a trying and releasing side that never sleeps. Blocking
// cases use helper threads and generous time bounds.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/testing.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kBlocked = 150ms;
constexpr auto kPrompt = 5s;

template <class T>
bool stillBlocked(std::future<T>& f) {
  return f.wait_for(kBlocked) == std::future_status::timeout;
}
template <class T>
bool finishes(std::future<T>& f) {
  return f.wait_for(kPrompt) == std::future_status::ready;
}

class Semaphore : public ::testing::Test {
 protected:
  void TearDown() override {
    for (platform::Handle h : created) platform::semaphoreClose(h);
  }
  platform::Handle make(unsigned initial) {
    platform::Handle h = platform::semaphoreCreate(initial);
    EXPECT_NE(h, nullptr);
    created.push_back(h);
    return h;
  }
  std::vector<platform::Handle> created;
};

TEST_F(Semaphore, InitialCountIsZeroOrOne) {
  platform::Handle open = make(1), shut = make(0);
  EXPECT_TRUE(platform::semaphoreTryWait(open));
  EXPECT_FALSE(platform::semaphoreTryWait(open));
  EXPECT_FALSE(platform::semaphoreTryWait(shut));
  platform::Handle many = make(5);  // any positive count is taken as 1
  EXPECT_TRUE(platform::semaphoreTryWait(many));
  EXPECT_FALSE(platform::semaphoreTryWait(many));
}

TEST_F(Semaphore, ReleaseAtOneIsLostAndFails) {
  platform::Handle s = make(0);
  EXPECT_TRUE(platform::semaphoreRelease(s));
  EXPECT_FALSE(platform::semaphoreRelease(s));
  EXPECT_EQ(platform::semaphoreWait(s), platform::kWaitSignaled);
  EXPECT_FALSE(platform::semaphoreTryWait(s)) << "two releases gave one count";
}

TEST_F(Semaphore, WaitBlocksUntilRelease) {
  platform::Handle s = make(0);
  auto waiter = std::async(std::launch::async, [&] { return platform::semaphoreWait(s); });
  EXPECT_TRUE(stillBlocked(waiter));
  EXPECT_TRUE(platform::semaphoreRelease(s));
  ASSERT_TRUE(finishes(waiter));
  EXPECT_EQ(waiter.get(), platform::kWaitSignaled);
  EXPECT_FALSE(platform::semaphoreTryWait(s)) << "the waiter took the count";
}

TEST_F(Semaphore, CloseWakesEveryWaiterWithFailure) {
  platform::Handle s = platform::semaphoreCreate(0);
  ASSERT_NE(s, nullptr);
  std::vector<std::future<int>> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.push_back(std::async(std::launch::async, [&] { return platform::semaphoreWait(s); }));
  for (auto& w : waiters) EXPECT_TRUE(stillBlocked(w));
  EXPECT_TRUE(platform::semaphoreClose(s));
  for (auto& w : waiters) {
    ASSERT_TRUE(finishes(w));
    EXPECT_EQ(w.get(), platform::kWaitFailed);
  }
}

TEST_F(Semaphore, EverythingFailsAtOnceAfterClose) {
  platform::Handle s = platform::semaphoreCreate(1);
  ASSERT_TRUE(platform::semaphoreClose(s));
  EXPECT_EQ(platform::semaphoreWait(s), platform::kWaitFailed);  // would block forever else
  EXPECT_FALSE(platform::semaphoreTryWait(s)) << "the count of 1 is gone with the close";
  EXPECT_FALSE(platform::semaphoreRelease(s));
  EXPECT_FALSE(platform::semaphoreClose(s));
}

TEST_F(Semaphore, ReleaseJustBeforeCloseReachesTheWaiterItWoke) {
  // The stop sequence: a host blocked on the data-ready gate, the shutdown chain signals it,
  // then the gate is closed. The host must see the signal, not the close.
  platform::Handle s = platform::semaphoreCreate(0);
  auto waiter = std::async(std::launch::async, [&] { return platform::semaphoreWait(s); });
  EXPECT_TRUE(stillBlocked(waiter));
  ASSERT_TRUE(platform::semaphoreRelease(s));
  ASSERT_TRUE(platform::semaphoreClose(s));
  ASSERT_TRUE(finishes(waiter));
  EXPECT_EQ(waiter.get(), platform::kWaitSignaled);
}

// Waits, with a deadline, until `n` threads are blocked in semaphoreWait on `s`.
bool waitersBlocked(platform::Handle s, unsigned n) {
  for (auto deadline = std::chrono::steady_clock::now() + kPrompt;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100us))
    if (platform::testing::semaphoreWaiters(s) == n) return true;
  return false;
}

TEST_F(Semaphore, ReleaseAndCloseRacingAWakingWaiterLeaveItTheCount) {
  // The waiter is blocked; the release wakes it and the close follows while it is still on
  // its way out of the wait (asleep, woken, or re-reading the state): it takes the count.
  unsigned before = platform::testing::openSemaphores();
  for (int round = 0; round < 50; ++round) {
    platform::Handle s = platform::semaphoreCreate(0);
    ASSERT_NE(s, nullptr);
    auto waiter = std::async(std::launch::async, [&] { return platform::semaphoreWait(s); });
    ASSERT_TRUE(waitersBlocked(s, 1)) << "round " << round;
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 4)));
    ASSERT_TRUE(platform::semaphoreRelease(s));
    ASSERT_TRUE(platform::semaphoreClose(s));
    ASSERT_TRUE(finishes(waiter));
    EXPECT_EQ(waiter.get(), platform::kWaitSignaled) << "round " << round;
  }
  EXPECT_EQ(platform::testing::openSemaphores(), before) << "the last waiter frees the slot";
}

TEST_F(Semaphore, AWaiterThatLosesTheCountToATryTakesTheNextRelease) {
  // The cycle's try may take a count that a release meant for a sleeping host: the host
  // sleeps on and the next release reaches it.
  for (int round = 0; round < 20; ++round) {
    platform::Handle s = make(0);
    auto waiter = std::async(std::launch::async, [&] { return platform::semaphoreWait(s); });
    ASSERT_TRUE(waitersBlocked(s, 1));
    ASSERT_TRUE(platform::semaphoreRelease(s));
    if (platform::semaphoreTryWait(s)) {
      EXPECT_TRUE(stillBlocked(waiter)) << "the count was taken by the try";
      EXPECT_EQ(platform::testing::semaphoreWaiters(s), 1u);
      ASSERT_TRUE(platform::semaphoreRelease(s));
    }
    ASSERT_TRUE(finishes(waiter)) << "round " << round;
    EXPECT_EQ(waiter.get(), platform::kWaitSignaled);
    EXPECT_FALSE(platform::semaphoreTryWait(s)) << "one release, one taker";
  }
}

TEST_F(Semaphore, PingPongLosesNoWakeUp) {
  // Two threads hand two semaphores back and forth; one lost wake-up stops both for good,
  // which the deadline shows (the close then ends the waits that hang).
  platform::Handle ping = make(0), pong = make(0);
  constexpr int kRounds = 20000;
  auto player = [](platform::Handle mine, platform::Handle theirs, bool serves) {
    for (int i = 0; i < kRounds; ++i) {
      if (serves && !platform::semaphoreRelease(theirs)) return i;
      if (platform::semaphoreWait(mine) != platform::kWaitSignaled) return i;
      if (!serves && !platform::semaphoreRelease(theirs)) return i;
    }
    return kRounds;
  };
  auto a = std::async(std::launch::async, player, ping, pong, true);
  auto b = std::async(std::launch::async, player, pong, ping, false);
  bool done = a.wait_for(60s) == std::future_status::ready &&
              b.wait_for(60s) == std::future_status::ready;
  platform::semaphoreClose(ping);
  platform::semaphoreClose(pong);
  created.clear();
  EXPECT_TRUE(done) << "a wake-up was lost";
  EXPECT_EQ(a.get(), kRounds);
  EXPECT_EQ(b.get(), kRounds);
}

TEST_F(Semaphore, SpinningWaitKeepsEveryRuleOfTheWait) {
  constexpr uint32_t kSpinForever = 4'000'000'000u;  // 4 s: still watching when the test acts
  constexpr uint32_t kSpinBriefly = 100'000;         // 100 us: asleep long before the test acts
  auto spinningWaiter = [](platform::Handle s, uint32_t spin) {
    return std::async(std::launch::async, [=] { return platform::semaphoreWaitSpinning(s, spin); });
  };
  {
    platform::Handle s = make(1);
    EXPECT_EQ(platform::semaphoreWaitSpinning(s, kSpinForever), platform::kWaitSignaled);
    EXPECT_FALSE(platform::semaphoreTryWait(s)) << "the wait took the count";
  }
  for (uint32_t spin : {kSpinForever, kSpinBriefly}) {
    SCOPED_TRACE(spin);
    platform::Handle s = make(0);
    auto waiter = spinningWaiter(s, spin);
    ASSERT_TRUE(waitersBlocked(s, 1));
    EXPECT_TRUE(stillBlocked(waiter));
    EXPECT_TRUE(platform::semaphoreRelease(s));
    ASSERT_TRUE(finishes(waiter));
    EXPECT_EQ(waiter.get(), platform::kWaitSignaled);
    EXPECT_FALSE(platform::semaphoreTryWait(s));
  }
  unsigned before = platform::testing::openSemaphores();
  for (uint32_t spin : {kSpinForever, kSpinBriefly}) {
    for (bool releaseFirst : {true, false}) {
      SCOPED_TRACE(testing::Message() << spin << (releaseFirst ? " release, close" : " close"));
      platform::Handle s = platform::semaphoreCreate(0);
      auto waiter = spinningWaiter(s, spin);
      ASSERT_TRUE(waitersBlocked(s, 1));
      if (releaseFirst) {
        ASSERT_TRUE(platform::semaphoreRelease(s));
      }
      ASSERT_TRUE(platform::semaphoreClose(s));
      ASSERT_TRUE(finishes(waiter));
      EXPECT_EQ(waiter.get(), releaseFirst ? platform::kWaitSignaled : platform::kWaitFailed);
      EXPECT_EQ(platform::semaphoreWaitSpinning(s, spin), platform::kWaitFailed)
          << "after the close";
    }
  }
  EXPECT_EQ(platform::testing::openSemaphores(), before) << "the last waiter frees the slot";
}

TEST_F(Semaphore, MoreSpinnersThanTheStateWordCountsSleepInstead) {
  // Past the spinner places of the state word, a spinning wait sleeps at once; every waiter
  // is still counted, one release reaches one of them and the close ends the others.
  constexpr int kWaiters = 36;
  unsigned before = platform::testing::openSemaphores();
  platform::Handle s = platform::semaphoreCreate(0);
  ASSERT_NE(s, nullptr);
  std::vector<std::future<int>> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.push_back(std::async(std::launch::async, [&] {
      return platform::semaphoreWaitSpinning(s, 2'000'000'000u);
    }));
  ASSERT_TRUE(waitersBlocked(s, kWaiters));
  ASSERT_TRUE(platform::semaphoreRelease(s));
  ASSERT_TRUE(waitersBlocked(s, kWaiters - 1)) << "one waiter took the count";
  ASSERT_TRUE(platform::semaphoreClose(s));
  int signaled = 0, failed = 0;
  for (auto& w : waiters) {
    ASSERT_TRUE(finishes(w));
    int result = w.get();
    signaled += result == platform::kWaitSignaled;
    failed += result == platform::kWaitFailed;
  }
  EXPECT_EQ(signaled, 1);
  EXPECT_EQ(failed, kWaiters - 1);
  EXPECT_EQ(platform::testing::openSemaphores(), before) << "the last waiter frees the slot";
}

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer's runtime takes internal locks around the atomic operations it
// instruments, so a thread may sleep in it; the sleep count says nothing in that build.
constexpr bool kCountSleeps = false;
#else
constexpr bool kCountSleeps = true;
#endif

long voluntarySwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

TEST_F(Semaphore, TriesAndReleasesNeverSleepWhileOtherThreadsWaitAndHammer) {
  // The test thread plays the cycle: tries and releases on semaphores that other threads
  // wait on, take and release as fast as they can. The kernel counts every time a thread
  // goes to sleep; the cycle's side must never do, not even when its release has a sleeper
  // to wake.
  platform::Handle section = make(1), signal = make(0);
  std::atomic<bool> stop{false};
  std::atomic<int> woken{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 4; ++t)
    hosts.emplace_back([&, t] {
      while (!stop) {
        if (t == 0) {
          if (platform::semaphoreWait(signal) == platform::kWaitSignaled) ++woken;
        } else if (platform::semaphoreWait(section) == platform::kWaitSignaled) {
          platform::semaphoreRelease(section);
        }
      }
    });
  ASSERT_TRUE(waitersBlocked(signal, 1));
  long sleepsBefore = voluntarySwitches();
  for (int i = 0; i < 200000; ++i) {
    if (platform::semaphoreTryWait(section)) platform::semaphoreRelease(section);
    platform::semaphoreRelease(signal);
  }
  long sleeps = voluntarySwitches() - sleepsBefore;
  stop = true;
  platform::semaphoreClose(signal);
  platform::semaphoreClose(section);
  created.clear();
  for (auto& h : hosts) h.join();
  EXPECT_GT(woken.load(), 0) << "the releases reached a sleeping waiter";
  if (kCountSleeps) {
    EXPECT_EQ(sleeps, 0) << "times the trying and releasing thread slept";
  }
}

TEST_F(Semaphore, OneReleaseBeforeCloseWakesOneOfTwoWaiters) {
  platform::Handle s = platform::semaphoreCreate(0);
  auto a = std::async(std::launch::async, [&] { return platform::semaphoreWait(s); });
  auto b = std::async(std::launch::async, [&] { return platform::semaphoreWait(s); });
  EXPECT_TRUE(stillBlocked(a));
  EXPECT_TRUE(stillBlocked(b));
  platform::semaphoreRelease(s);
  platform::semaphoreClose(s);
  ASSERT_TRUE(finishes(a));
  ASSERT_TRUE(finishes(b));
  int signaled = (a.get() == platform::kWaitSignaled) + (b.get() == platform::kWaitSignaled);
  EXPECT_EQ(signaled, 1);
}

TEST_F(Semaphore, StaleHandleNeverReachesALaterSemaphore) {
  platform::Handle old = platform::semaphoreCreate(0);
  ASSERT_TRUE(platform::semaphoreClose(old));
  platform::Handle fresh = make(0);  // likely in the same slot
  EXPECT_NE(fresh, old);
  EXPECT_FALSE(platform::semaphoreRelease(old));
  EXPECT_FALSE(platform::semaphoreTryWait(fresh)) << "the stale release must not land here";
  EXPECT_TRUE(platform::semaphoreRelease(fresh));
  EXPECT_FALSE(platform::semaphoreTryWait(old));
  EXPECT_TRUE(platform::semaphoreTryWait(fresh));
}

TEST_F(Semaphore, InvalidHandlesFailAtOnce) {
  platform::Handle timer = platform::timerCreate();
  ASSERT_NE(timer, nullptr);
  for (platform::Handle h : {platform::Handle(nullptr), timer,
                             reinterpret_cast<platform::Handle>(uintptr_t(0xFFFFFFFF))}) {
    EXPECT_EQ(platform::semaphoreWait(h), platform::kWaitFailed);
    EXPECT_FALSE(platform::semaphoreTryWait(h));
    EXPECT_FALSE(platform::semaphoreRelease(h));
    EXPECT_FALSE(platform::semaphoreClose(h));
  }
  platform::timerClose(timer);
}

TEST_F(Semaphore, ClosedSemaphoreIsFreedWhenItsLastWaiterLeaves) {
  unsigned before = platform::testing::openSemaphores();
  platform::Handle s = platform::semaphoreCreate(0);
  auto waiter = std::async(std::launch::async, [&] { return platform::semaphoreWait(s); });
  EXPECT_TRUE(stillBlocked(waiter));
  platform::semaphoreClose(s);
  ASSERT_TRUE(finishes(waiter));
  waiter.get();
  EXPECT_EQ(platform::testing::openSemaphores(), before);
}

TEST_F(Semaphore, InjectedCreationFailureHitsTheNthCreation) {
  platform::testing::failSemaphoreCreation(3, 1234);
  EXPECT_NE(make(0), nullptr);
  EXPECT_NE(make(0), nullptr);
  EXPECT_EQ(platform::semaphoreCreate(0), nullptr);
  EXPECT_EQ(platform::lastError(), 1234);
  EXPECT_NE(make(0), nullptr) << "only one creation fails";
}

TEST_F(Semaphore, RunningOutOfSlotsFailsCreationCleanly) {
  std::vector<platform::Handle> all;
  for (;;) {
    platform::Handle h = platform::semaphoreCreate(0);
    if (h == nullptr) break;
    all.push_back(h);
    ASSERT_LT(all.size(), 100000u);
  }
  EXPECT_NE(platform::lastError(), 0);
  for (platform::Handle h : all) EXPECT_TRUE(platform::semaphoreClose(h));
  EXPECT_NE(make(0), nullptr);
}

TEST_F(Semaphore, CloseWhileThreadsHammerItIsSafe) {
  // Threads keep waiting, trying and releasing while the semaphore is closed under them and
  // a new one takes its slot: no crash, no hang, no sanitizer report.
  for (int round = 0; round < 20; ++round) {
    platform::Handle s = platform::semaphoreCreate(1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        while (!stop) {
          if (t % 2 == 0) {
            if (platform::semaphoreWait(s) == platform::kWaitSignaled) platform::semaphoreRelease(s);
          } else if (platform::semaphoreTryWait(s)) {
            platform::semaphoreRelease(s);
          }
        }
      });
    std::this_thread::sleep_for(2ms);
    platform::semaphoreClose(s);
    platform::Handle next = platform::semaphoreCreate(0);
    std::this_thread::sleep_for(1ms);
    stop = true;
    for (auto& th : threads) th.join();
    EXPECT_FALSE(platform::semaphoreTryWait(next)) << "nothing leaked into the new semaphore";
    platform::semaphoreClose(next);
  }
}

}  // namespace
