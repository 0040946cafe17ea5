// The host gates and compare-exchange helpers through the module's C ABI. The test thread
// plays the cycle's side (tries and releases) or a host thread, as each case says; helper
// threads play the blocking host threads.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "tests/support/module_loader.h"
#include "tests/support/runtime_api.h"

namespace orvante::test {
namespace {

using namespace std::chrono_literals;

// Long enough to be sure a thread is blocked, short enough for many cases.
constexpr auto kBlocked = 150ms;
constexpr auto kPrompt = 5s;  // generous bound for "returns soon"

class Gates : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(api.startIdle(), 0); }
  void TearDown() override { api.stopPLC(); }

  template <class F>
  static auto async(F f) {
    return std::async(std::launch::async, f);
  }
  template <class T>
  static bool stillBlocked(std::future<T>& f) {
    return f.wait_for(kBlocked) == std::future_status::timeout;
  }
  template <class T>
  static bool finishes(std::future<T>& f) {
    return f.wait_for(kPrompt) == std::future_status::ready;
  }

  ModuleLoader module;
  RuntimeApi api{module};
};

TEST_F(Gates, TracingOffMakesTryEnterFailAndLeavesTheSectionFree) {
  ASSERT_EQ(RuntimeApi::read(api.DEBUG), 0);
  EXPECT_EQ(api.TryEnterDebugSection(), 0);
  EXPECT_EQ(api.TryEnterDebugSection(), 0);
  // The section is free: a host's suspendDebug takes it without waiting.
  auto suspended = async([&] { return api.suspendDebug(0); });
  ASSERT_TRUE(finishes(suspended));
  EXPECT_EQ(suspended.get(), 0);
  EXPECT_EQ(api.resumeDebug(), 1);
}

TEST_F(Gates, SuspendResumeBracketKeepsTheCycleOut) {
  EXPECT_EQ(api.suspendDebug(0), 0);
  EXPECT_EQ(RuntimeApi::read(api.DEBUG), 1);
  for (int cycle = 0; cycle < 3; ++cycle) EXPECT_EQ(api.TryEnterDebugSection(), 0);
  EXPECT_EQ(api.resumeDebug(), 1);
  ASSERT_EQ(api.TryEnterDebugSection(), 1);
  EXPECT_EQ(api.LeaveDebugSection(), 1);
  EXPECT_EQ(api.LeaveDebugSection(), 0) << "a release of an open gate is lost";
}

TEST_F(Gates, SuspendWaitsUntilTheCycleLeavesTheSection) {
  ASSERT_EQ(api.resumeDebug(), 0);  // tracing on; the section was already free
  ASSERT_EQ(api.TryEnterDebugSection(), 1);
  auto disabled = async([&] { return api.suspendDebug(1); });
  EXPECT_TRUE(stillBlocked(disabled));
  EXPECT_EQ(api.LeaveDebugSection(), 1);
  ASSERT_TRUE(finishes(disabled));
  EXPECT_EQ(disabled.get(), 0);
  EXPECT_EQ(RuntimeApi::read(api.DEBUG), 0);
  EXPECT_EQ(api.TryEnterDebugSection(), 0) << "tracing is off until switched on again";
}

TEST_F(Gates, ResumeWithoutSuspendSwitchesTracingOn) {
  EXPECT_EQ(api.resumeDebug(), 0) << "the section was free: the release changes nothing";
  EXPECT_EQ(RuntimeApi::read(api.DEBUG), 1);
  ASSERT_EQ(api.TryEnterDebugSection(), 1);
  EXPECT_EQ(api.TryEnterDebugSection(), 0) << "count stayed 1, not 2";
  EXPECT_EQ(api.LeaveDebugSection(), 1);
}

TEST_F(Gates, TwoTransfersBeforeTheWaitWakeTheHostOnceWithTheNewerTick) {
  ASSERT_TRUE(api.stepCycle());
  uint32_t first = api.currentTick();
  EXPECT_EQ(api.InitiateDebugTransfer(), 1);
  ASSERT_TRUE(api.stepCycle());
  uint32_t second = api.currentTick();
  ASSERT_NE(first, second);
  EXPECT_EQ(api.InitiateDebugTransfer(), 0) << "the host had not taken the first signal";
  uint32_t tick = 0;
  EXPECT_EQ(api.WaitDebugData(&tick), 0);
  EXPECT_EQ(tick, second);

  auto next = async([&] {
    uint32_t t = 0;
    int r = api.WaitDebugData(&t);
    return std::make_pair(r, t);
  });
  EXPECT_TRUE(stillBlocked(next));
  ASSERT_TRUE(api.stepCycle());
  uint32_t third = api.currentTick();
  api.InitiateDebugTransfer();
  ASSERT_TRUE(finishes(next));
  EXPECT_EQ(next.get(), std::make_pair(0, third));
}

TEST_F(Gates, WaitsFailAtOnceAfterStop) {
  ASSERT_TRUE(api.stepCycle());
  api.InitiateDebugTransfer();
  uint32_t published = api.currentTick();
  uint32_t tick = 0;
  ASSERT_EQ(api.WaitDebugData(&tick), 0);
  api.stopPLC();

  tick = 0;
  EXPECT_EQ(api.WaitDebugData(&tick), 1);
  EXPECT_GE(tick, published) << "the cycle number is stored whatever the outcome";
  EXPECT_NE(api.LockPython(), 0);
  EXPECT_NE(api.WaitPythonCommands(), 0);
  EXPECT_EQ(api.TryEnterDebugSection(), 0);
  EXPECT_EQ(api.TryLockPython(), 0);
  EXPECT_EQ(api.UnLockPython(), 0);
  EXPECT_EQ(api.UnBlockPythonCommands(), 0);
  EXPECT_EQ(api.LeaveDebugSection(), 0);
  EXPECT_EQ(api.suspendDebug(0), 0) << "returns at once on a closed gate";
}

// A host thread that says who it is before it makes one blocking gate call.
class BlockingCall {
 public:
  template <class F>
  explicit BlockingCall(F call)
      : result_(std::async(std::launch::async, [this, call] {
          tid_ = pid_t(::syscall(SYS_gettid));
          entered_.store(true);
          return call();
        })) {}

  // Waits, with a deadline, until the thread sleeps in the kernel's futex wait: the only
  // system call on its way from the start of the gate call to the gate's wait. Seen twice,
  // 10 ms apart, so that a short wait elsewhere (a sanitizer's own lock) does not count.
  bool asleepInTheGate() {
    int seen = 0;
    for (auto deadline = std::chrono::steady_clock::now() + kPrompt;
         seen < 2 && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
      seen = inFutexWait() ? seen + 1 : 0;
    }
    return seen == 2;
  }
  bool finishes() { return result_.wait_for(kPrompt) == std::future_status::ready; }
  int get() { return result_.get(); }

 private:
  bool inFutexWait() {
    if (!entered_.load()) return false;
    std::ifstream syscall("/proc/self/task/" + std::to_string(tid_) + "/syscall");
    long number = -1;
    return syscall >> number && number == SYS_futex;
  }

  std::atomic<bool> entered_{false};
  pid_t tid_ = 0;
  std::future<int> result_;
};

TEST_F(Gates, HostThreadsBlockedAtStopAreWoken) {
  // The shutdown chain signals the two wake-up gates before the gates close, so the threads
  // blocked on them take the signal; the one blocked on the Python lock fails.
  BlockingCall debugWaiter([&] {
    uint32_t t;
    return api.WaitDebugData(&t);
  });
  BlockingCall pythonWaiter([&] { return api.WaitPythonCommands(); });
  ASSERT_EQ(api.LockPython(), 0);
  BlockingCall lockWaiter([&] { return api.LockPython(); });
  ASSERT_TRUE(debugWaiter.asleepInTheGate());
  ASSERT_TRUE(pythonWaiter.asleepInTheGate());
  ASSERT_TRUE(lockWaiter.asleepInTheGate());
  api.stopPLC();
  ASSERT_TRUE(debugWaiter.finishes());
  ASSERT_TRUE(pythonWaiter.finishes());
  ASSERT_TRUE(lockWaiter.finishes());
  EXPECT_EQ(debugWaiter.get(), 0) << "the final signal of the data-ready gate was lost";
  EXPECT_EQ(pythonWaiter.get(), 0) << "the final wake-up of the Python thread was lost";
  EXPECT_NE(lockWaiter.get(), 0) << "nobody released the Python lock";
}

TEST(GatesBeforeStart, EveryGateIsClosed) {
  ModuleLoader module;
  RuntimeApi api(module);
  uint32_t tick = 7;
  EXPECT_EQ(api.WaitDebugData(&tick), 1);
  EXPECT_EQ(tick, 0u) << "nothing published yet";
  EXPECT_NE(api.LockPython(), 0);
  EXPECT_NE(api.WaitPythonCommands(), 0);
  EXPECT_EQ(api.TryLockPython(), 0);
  EXPECT_EQ(api.TryEnterDebugSection(), 0);
  EXPECT_EQ(api.InitiateDebugTransfer(), 0);
  EXPECT_EQ(api.UnBlockPythonCommands(), 0);
  // suspendDebug does not wait on a closed gate, and its switch carries into the next run.
  EXPECT_EQ(api.suspendDebug(0), 0);
  EXPECT_EQ(RuntimeApi::read(api.DEBUG), 1);
  ASSERT_EQ(api.startIdle(), 0);
  EXPECT_EQ(api.TryEnterDebugSection(), 1);
  api.LeaveDebugSection();
  api.stopPLC();
}

TEST_F(Gates, TryLockPythonFailsWhileTheHostHoldsTheLock) {
  EXPECT_EQ(api.TryLockPython(), 1);
  EXPECT_EQ(api.TryLockPython(), 0) << "held by the cycle";
  EXPECT_EQ(api.UnLockPython(), 1);

  auto host = async([&] { return api.LockPython(); });
  ASSERT_TRUE(finishes(host));
  ASSERT_EQ(host.get(), 0);
  EXPECT_EQ(api.TryLockPython(), 0);
  EXPECT_EQ(api.UnLockPython(), 1);
  EXPECT_EQ(api.TryLockPython(), 1);
  EXPECT_EQ(api.UnLockPython(), 1);
  EXPECT_EQ(api.UnLockPython(), 0);
}

TEST_F(Gates, PythonThreadWakesOnceForManyWakeUps) {
  auto waiter = async([&] { return api.WaitPythonCommands(); });
  EXPECT_TRUE(stillBlocked(waiter));
  EXPECT_EQ(api.UnBlockPythonCommands(), 1);
  ASSERT_TRUE(finishes(waiter));
  EXPECT_EQ(waiter.get(), 0);

  EXPECT_EQ(api.UnBlockPythonCommands(), 1);
  EXPECT_EQ(api.UnBlockPythonCommands(), 0);
  EXPECT_EQ(api.WaitPythonCommands(), 0);
  auto second = async([&] { return api.WaitPythonCommands(); });
  EXPECT_TRUE(stillBlocked(second)) << "two releases gave one wake-up";
  api.UnBlockPythonCommands();
  ASSERT_TRUE(finishes(second));
}

TEST_F(Gates, TracingSwitchSurvivesARestart) {
  ASSERT_EQ(api.resumeDebug(), 0);
  api.stopPLC();
  ASSERT_EQ(api.startIdle(), 0);
  EXPECT_EQ(RuntimeApi::read(api.DEBUG), 1);
  EXPECT_EQ(api.TryEnterDebugSection(), 1);
  api.LeaveDebugSection();
}

struct Cas32Case {
  int32_t initial, compared, exchange;
  int32_t result, after;
};

TEST_F(Gates, CompareExchange32) {
  const Cas32Case cases[] = {
      {5, 5, 9, 5, 9},           // match: exchanged
      {5, 4, 9, 5, 5},           // mismatch: unchanged, current value returned
      {-1, -1, 0, -1, 0},        // negative values
      {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX},
      {0, 0, 0, 0, 0},
  };
  for (const Cas32Case& c : cases) {
    int32_t word = c.initial;
    EXPECT_EQ(api.AtomicCompareExchange(&word, c.compared, c.exchange), c.result);
    EXPECT_EQ(word, c.after);
  }
}

struct Cas64Case {
  int64_t initial, compared, exchange;
  int64_t after;
};

TEST_F(Gates, CompareExchange64ComparesBothHalves) {
  const int64_t low = 0x00000000DEADBEEFll;
  const int64_t high = 0x00000001DEADBEEFll;  // differs from `low` only in the upper half
  const Cas64Case cases[] = {
      {low, low, 7, 7},
      {high, low, 7, high},  // upper half differs: not replaced
      {low, high, 7, low},
      {0x7FFFFFFF00000000ll, 0x7FFFFFFF00000001ll, 1, 0x7FFFFFFF00000000ll},  // lower differs
      {-1, -1, INT64_MIN, INT64_MIN},
  };
  for (const Cas64Case& c : cases) {
    int64_t word = c.initial;
    EXPECT_EQ(api.AtomicCompareExchange64(&word, c.compared, c.exchange), c.initial);
    EXPECT_EQ(word, c.after);
  }
}

TEST_F(Gates, CompareExchangeCountersLoseNoIncrement) {
  // Many threads increment through compare-exchange loops; every increment must land.
  int32_t word32 = 0;
  int64_t word64 = int64_t(1) << 40;
  constexpr int kThreads = 4, kIncrements = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        int32_t seen = std::atomic_ref<int32_t>(word32).load();
        while (api.AtomicCompareExchange(&word32, seen, seen + 1) != seen)
          seen = std::atomic_ref<int32_t>(word32).load();
        int64_t seen64 = std::atomic_ref<int64_t>(word64).load();
        while (api.AtomicCompareExchange64(&word64, seen64, seen64 + 1) != seen64)
          seen64 = std::atomic_ref<int64_t>(word64).load();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(word32, kThreads * kIncrements);
  EXPECT_EQ(word64, (int64_t(1) << 40) + kThreads * kIncrements);
}

}  // namespace
}  // namespace orvante::test
