// The Python bridge end to end: the test build of the module (request blocks scanned inside the
// real cycle, see tests/python_bridge/cycle_module) loaded with dlopen, and the embedded-CPython
// host component looping on its PythonIterator. Cycles run on the real timer, either free
// (20 ms) or stepped one at a time through an idle timer.
// Threads: the test thread plays the host's controlling thread; the PythonHost has its own.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "host/python/python_host.h"
#include "tests/python_bridge/cycle_module/python_cycle_resource.h"
#include "tests/support/module_loader.h"
#include "tests/support/runtime_api.h"

namespace orvante::test {
namespace {

using namespace std::chrono_literals;
constexpr auto kEventually = 20s;

class PythonCycle : public ::testing::Test {
 protected:
  void TearDown() override {
    api.stopPLC();
    host.reset();  // ends with the shutdown: joins
  }

  void startHost() { host.emplace(iterator); }

  // Sets a block's inputs and waits until a scan has applied them.
  void set(int block, bool start, const char* source = nullptr, int period = 0, bool en = true) {
    uint32_t before = applied();
    setInputs(block, en ? 1 : 0, start ? 1 : 0, source, period);
    if (stepped) {
      ASSERT_TRUE(api.stepCycle());
    }
    ASSERT_TRUE(waitFor([&] { return applied() != before; })) << "no scan took the inputs";
  }

  // The n-th reply of a block, once it is there (free-running cycles).
  std::optional<std::string> reply(int block, int n) {
    char text[128];
    if (!waitFor([&] { return replyOf(block, n, text) >= 0; })) return std::nullopt;
    return std::string(text);
  }

  template <class Pred>
  static bool waitFor(Pred done) {
    auto deadline = std::chrono::steady_clock::now() + kEventually;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  ModuleLoader module{ORVANTE_PYTHON_CYCLE_MODULE_PATH};
  RuntimeApi api{module};
  host::PythonIteratorFunction iterator = module.fn<char*(char*, void**)>("PythonIterator");
  decltype(&python_cycle_set) setInputs = module.fn<void(int, int, int, const char*, int)>(
      "python_cycle_set");
  decltype(&python_cycle_reply) replyOf = module.fn<int(int, int, char*)>("python_cycle_reply");
  decltype(&python_cycle_replies) replyCount = module.fn<int(int)>("python_cycle_replies");
  decltype(&python_cycle_applied) applied = module.fn<uint32_t()>("python_cycle_applied");
  bool stepped = false;
  std::optional<host::PythonHost> host;
};

TEST_F(PythonCycle, RealPythonAnswersAndASyntaxErrorComesBackAsText) {
  ASSERT_EQ(api.startPLC(0, nullptr), 0);
  startHost();
  ASSERT_TRUE(host->started());
  set(kCycleEvalA, true, "6*7");
  EXPECT_EQ(reply(kCycleEvalA, 0), "42");
  set(kCycleEvalA, false);
  set(kCycleEvalA, true, "6*");
  EXPECT_EQ(reply(kCycleEvalA, 1), "SyntaxError: invalid syntax (<plc>, line 1)");
  // The loop goes on after the error.
  set(kCycleEvalA, false);
  set(kCycleEvalA, true, "sum(range(10))");
  EXPECT_EQ(reply(kCycleEvalA, 2), "45");
  EXPECT_EQ(host->evaluations(), 3u);
}

TEST_F(PythonCycle, SourceOf126CharactersReachesPythonWhole) {
  ASSERT_EQ(api.startPLC(0, nullptr), 0);
  startHost();
  const std::string source = "len('" + std::string(119, 'x') + "')";
  ASSERT_EQ(source.size(), 126u);
  set(kCycleEvalA, true, source.c_str());
  EXPECT_EQ(reply(kCycleEvalA, 0), "119");
}

TEST_F(PythonCycle, TwoBlocksPostingInOneScanGetTheirOwnReplies) {
  stepped = true;
  ASSERT_EQ(api.startIdle(), 0);
  startHost();
  setInputs(kCycleEvalA, 1, 1, "'a' * 3", 0);
  setInputs(kCycleEvalB, 1, 1, "'b' * 4", 0);
  ASSERT_TRUE(api.stepCycle());  // both latch in this scan; A posts, B waits for the slot
  ASSERT_TRUE(waitFor([&] { return host->evaluations() == 1; }));
  for (int i = 0; i < 20 && replyCount(kCycleEvalB) == 0; ++i) {
    ASSERT_TRUE(api.stepCycle());
    std::this_thread::sleep_for(5ms);
  }
  char a[128], b[128];
  ASSERT_EQ(replyOf(kCycleEvalA, 0, a), 3);
  ASSERT_EQ(replyOf(kCycleEvalB, 0, b), 4);
  EXPECT_STREQ(a, "aaa");
  EXPECT_STREQ(b, "bbbb");
  EXPECT_EQ(host->evaluations(), 2u);
}

TEST_F(PythonCycle, PollWithStartHeldEvaluatesRequestAfterRequest) {
  ASSERT_EQ(api.startPLC(0, nullptr), 0);
  startHost();
  // Each evaluation counts up in the host's namespace: the replies show that no request was
  // lost and none was evaluated twice.
  set(kCyclePoll, true, "(globals().__setitem__('n', globals().get('n', 0) + 1), n)[1]");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(reply(kCyclePoll, i), std::to_string(i + 1));
}

TEST_F(PythonCycle, GearWithPeriod5PostsAtTheFifthScan) {
  stepped = true;
  ASSERT_EQ(api.startIdle(), 0);
  startHost();
  set(kCycleGear, true, "'g'", 5);  // scan 1 of the gear
  for (int scan = 2; scan <= 4; ++scan) ASSERT_TRUE(api.stepCycle());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(host->evaluations(), 0u);
  ASSERT_TRUE(api.stepCycle());  // scan 5: the wrap triggers the evaluator
  ASSERT_TRUE(waitFor([&] { return host->evaluations() == 1; }));
  ASSERT_TRUE(api.stepCycle());
  char r[128];
  ASSERT_TRUE(waitFor([&] { return replyOf(kCycleGear, 0, r) >= 0; }));
  EXPECT_STREQ(r, "g");
}

TEST_F(PythonCycle, HostHoldingTheLockMakesCyclesSkipTheExchangeWithoutWaiting) {
  stepped = true;
  ASSERT_EQ(api.startIdle(), 0);
  startHost();
  ASSERT_TRUE(host->started());
  ASSERT_EQ(api.LockPython(), 0);
  set(kCycleEvalA, true, "1+1");  // this scan latches but does not post
  ASSERT_TRUE(api.stepCycle()) << "a cycle waited for the lock";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(host->evaluations(), 0u);
  api.UnLockPython();
  ASSERT_TRUE(api.stepCycle());  // posts now
  ASSERT_TRUE(waitFor([&] { return host->evaluations() == 1; }));
  ASSERT_TRUE(api.stepCycle());
  char r[128];
  ASSERT_TRUE(waitFor([&] { return replyOf(kCycleEvalA, 0, r) >= 0; }));
  EXPECT_STREQ(r, "2");
}

TEST_F(PythonCycle, StopWhileTheHostWaitsEndsItsLoopAndLaterCallsReturnNull) {
  ASSERT_EQ(api.startPLC(0, nullptr), 0);
  startHost();
  ASSERT_TRUE(host->started());
  std::this_thread::sleep_for(50ms);  // the host is waiting for a request
  api.stopPLC();
  host->join();
  EXPECT_EQ(host->evaluations(), 0u);
  void* identity = nullptr;
  EXPECT_EQ(iterator(nullptr, &identity), nullptr);
  EXPECT_EQ(iterator(nullptr, &identity), nullptr);
}

}  // namespace
}  // namespace orvante::test
