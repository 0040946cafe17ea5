// The Python bridge end to end: the test build of the module (request blocks scanned inside the
// real cycle, see tests/python_bridge/cycle_module) loaded with dlopen, and the embedded-CPython
// host component looping on its PythonIterator. Cycles run on the real timer, either free
// (20 ms) or stepped one at a time through an idle timer. Every wait is for a state of the
// exchange (the request posted, the reply handed in, the reply collected), with a deadline.
// Threads: the test thread plays the host's controlling thread; the PythonHost has its own.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "host/python/python_host.h"
#include "tests/python_bridge/cycle_module/python_cycle_resource.h"
#include "iec/python_blocks.h"
#include "tests/support/eventually.h"
#include "tests/support/module_loader.h"
#include "tests/support/runtime_api.h"

namespace orvante::test {
namespace {

using namespace std::chrono_literals;

class PythonCycle : public ::testing::Test {
 protected:
  void TearDown() override {
    api.stopPLC();
    host.reset();  // ends with the shutdown: joins
  }

  // The host's thread may still be on its way to its first call when started() returns: the
  // tests never assume it waits yet, they wait for the states of the exchange instead.
  void startHost() { host.emplace(iterator); }

  // One stepped cycle, returning once the resource's blocks, which run after the program's
  // scan, are through.
  bool step() {
    const uint32_t before = scans();
    return api.stepCycle() && eventually([&] { return scans() != before; });
  }

  // Sets a block's inputs and waits until a scan has applied them.
  void set(int block, bool start, const char* source = nullptr, int period = 0, bool en = true) {
    uint32_t before = applied();
    setInputs(block, en ? 1 : 0, start ? 1 : 0, source, period);
    if (stepped) {
      ASSERT_TRUE(step());
    }
    ASSERT_TRUE(eventually([&] { return applied() != before; })) << "no scan took the inputs";
  }

  // The n-th reply of a block, once it is there (free-running cycles).
  std::optional<std::string> reply(int block, int n) {
    char text[128];
    if (!eventually([&] { return replyOf(block, n, text) >= 0; })) return std::nullopt;
    return std::string(text);
  }

  // Stepped cycles: steps until the block's request is in the exchange (posted, taken or
  // answered), or has already come back. A cycle whose try of the lock fails (the host holds
  // it) posts nothing; the trigger stays latched for the next.
  bool stepUntilPosted(int block) {
    const int had = replyCount(block);
    auto posted = [&] {
      return requestState(block) != int(REQUEST_IDLE) || replyCount(block) > had;
    };
    return posted() || stepUntil([&] { return step(); }, posted);
  }
  // Stepped cycles: waits for the host's answer to the block's request, then steps until the
  // block has collected its n-th reply, and returns it.
  std::optional<std::string> collect(int block, int n) {
    if (!eventually([&] {
          return requestState(block) == int(REQUEST_REPLIED) || replyCount(block) > n;
        })) {
      ADD_FAILURE() << "the host did not answer block " << block;
      return std::nullopt;
    }
    char text[128];
    if (!stepUntil([&] { return step(); }, [&] { return replyOf(block, n, text) >= 0; })) {
      ADD_FAILURE() << "block " << block << " did not collect its reply";
      return std::nullopt;
    }
    return std::string(text);
  }

  ModuleLoader module{ORVANTE_PYTHON_CYCLE_MODULE_PATH};
  RuntimeApi api{module};
  host::PythonIteratorFunction iterator = module.fn<char*(char*, void**)>("PythonIterator");
  decltype(&python_cycle_set) setInputs = module.fn<void(int, int, int, const char*, int)>(
      "python_cycle_set");
  decltype(&python_cycle_reply) replyOf = module.fn<int(int, int, char*)>("python_cycle_reply");
  decltype(&python_cycle_replies) replyCount = module.fn<int(int)>("python_cycle_replies");
  decltype(&python_cycle_scans) scans = module.fn<uint32_t()>("python_cycle_scans");
  decltype(&python_cycle_applied) applied = module.fn<uint32_t()>("python_cycle_applied");
  decltype(&python_cycle_request_state) requestState =
      module.fn<int(int)>("python_cycle_request_state");
  decltype(&python_cycle_latched) latched = module.fn<int(int)>("python_cycle_latched");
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
  // Both latch in the first scan; A posts in the first locked one, B waits for the slot.
  ASSERT_TRUE(stepUntilPosted(kCycleEvalA));
  EXPECT_EQ(latched(kCycleEvalB), 1);
  EXPECT_EQ(requestState(kCycleEvalB), int(REQUEST_IDLE));
  EXPECT_EQ(collect(kCycleEvalA, 0), "aaa");  // the scan that collects A's reply posts B
  ASSERT_TRUE(stepUntilPosted(kCycleEvalB));
  EXPECT_EQ(collect(kCycleEvalB, 0), "bbbb");
  EXPECT_EQ(replyCount(kCycleEvalA), 1);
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
  for (int scan = 2; scan <= 4; ++scan) {
    ASSERT_TRUE(step());
    EXPECT_EQ(latched(kCycleGear), 0) << "the evaluator was triggered at scan " << scan;
  }
  ASSERT_TRUE(step());  // scan 5: the wrap triggers the evaluator
  EXPECT_EQ(latched(kCycleGear), 1);
  // It posts in this scan, or in the next one that gets the lock.
  ASSERT_TRUE(stepUntilPosted(kCycleGear));
  EXPECT_EQ(collect(kCycleGear, 0), "g");
  EXPECT_EQ(host->evaluations(), 1u);
}

TEST_F(PythonCycle, HostHoldingTheLockMakesCyclesSkipTheExchangeWithoutWaiting) {
  stepped = true;
  ASSERT_EQ(api.startIdle(), 0);
  startHost();
  ASSERT_TRUE(host->started());
  ASSERT_EQ(api.LockPython(), 0);
  set(kCycleEvalA, true, "1+1");  // this scan latches but does not post
  ASSERT_TRUE(step()) << "a cycle waited for the lock";
  EXPECT_EQ(latched(kCycleEvalA), 1);
  EXPECT_EQ(requestState(kCycleEvalA), int(REQUEST_IDLE));
  api.UnLockPython();
  // The host's thread may take the lock now (its first call), so the post comes with the
  // first scan that gets the lock.
  ASSERT_TRUE(stepUntilPosted(kCycleEvalA));
  EXPECT_EQ(collect(kCycleEvalA, 0), "2");
  EXPECT_EQ(host->evaluations(), 1u);
}

TEST_F(PythonCycle, StopWhileTheHostWaitsEndsItsLoopAndLaterCallsReturnNull) {
  stepped = true;
  ASSERT_EQ(api.startIdle(), 0);
  startHost();
  ASSERT_TRUE(host->started());
  // One request answered: once its reply is handed in (and maybe collected already), the
  // host is inside its next call, waiting for a request that never comes.
  set(kCycleEvalA, true, "1");
  ASSERT_TRUE(stepUntilPosted(kCycleEvalA));
  ASSERT_TRUE(eventually([&] {
    return requestState(kCycleEvalA) == int(REQUEST_REPLIED) || replyCount(kCycleEvalA) > 0;
  }));
  api.stopPLC();
  host->join();
  EXPECT_EQ(host->evaluations(), 1u);
  void* identity = nullptr;
  EXPECT_EQ(iterator(nullptr, &identity), nullptr);
  EXPECT_EQ(iterator(nullptr, &identity), nullptr);
}

}  // namespace
}  // namespace orvante::test
