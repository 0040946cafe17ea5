// Hosts that misbehave must not delay or stop the cycle: one that holds the debug section for
// seconds, one that never gives a trace buffer back, one that holds the Python lock, one that
// floods the log from many threads. Each case checks that the cycles went on while the
// misbehaviour lasted (no gap anywhere near its length, the timer's period unchanged) and that
// the misbehaviour did what it should (the work that depends on the host is skipped,
// everything else goes on).
// Threads: the test thread misbehaves or starts misbehaving threads; the probe runs on the
// cycle thread.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>

#include "debugger/plc_debugger.h"
#include "runtime/gates.h"
#include "runtime/log_rings.h"
#include "platform/testing.h"
#include "runtime/plc_main.h"
#include "runtime/shared_word.h"
#include "python_bridge/py_ext.h"
#include "tests/python_bridge/cycle_module/python_cycle_resource.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/log_bodies.h"

namespace reliability {
namespace {

// Longest wait for two retain saves (one a second) while misbehaving; the shortest
// misbehaviour.
constexpr auto kHold = 3000ms;
constexpr auto kMinHold = 2000ms;
constexpr double kPeriodMs = 20.0;

class MisbehavingHost : public ::testing::Test {
 protected:
  void SetUp() override {
    PLC_ID = kPlcId;
    ResetDebugVariables();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_TRUE(recorder->waitFor(10, 5000ms)) << "the runtime cycles";
  }
  void TearDown() override {
    stopPLC();
    ResetDebugVariables();
    suspendDebug(1);  // tracing off again for the next test of this process
    PLC_ID = nullptr;
  }

  // Runs `misbehave` (which returns after about kHold) and checks the cycle kept its period
  // during that time.
  template <class Fn>
  void expectCycleKeptWhile(Fn&& misbehave) {
    const int64_t from = nowNs();
    misbehave();
    const int64_t to = nowNs();
    const double spanMs = (to - from) / 1e6;
    PeriodStats s = statsOf(recorder->ends(0, recorder->count()), from, to);
    RecordProperty("cycles", static_cast<int>(s.cycles));
    std::cout << "  during " << spanMs << " ms: " << s << "\n";
    // A cycle that waited for the host would wait as long as the host misbehaves (kMinHold
    // at least): no gap may come near that. The rate itself is a matter for the benchmarks;
    // a loaded machine may merge expiries. The timer keeps its period throughout.
    const double waitedMs = std::chrono::duration<double, std::milli>(kMinHold).count() * 0.75;
    EXPECT_GE(s.cycles, 3u) << s;
    EXPECT_LT(s.maxGapMs, waitedMs) << s;
    uint64_t period = 0, next = 0;
    ASSERT_TRUE(platform::testing::timerSchedule(runtime::loadWord(PLC_timer), &period, &next));
    EXPECT_EQ(period, static_cast<uint64_t>(kPeriodMs * 1e6));
  }

  // Forces retained edge memory 0 (debug index 82) and waits until a save shows it.
  bool saveShows(BOOL value, std::chrono::milliseconds limit) {
    RegisterDebugVariable(kRetained[0], &value);
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto v = completeFile("retain_buffer_file");
      if (v && (*v)[0] == value) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  StateDir dir;
  std::unique_ptr<CycleRecorder> recorder = std::make_unique<CycleRecorder>();
};

TEST_F(MisbehavingHost, HoldingTheDebugSectionForSecondsOnlySkipsTheTrace) {
  for (uint32_t i = 0; i < DEBUG_VARIABLE_COUNT; ++i) RegisterDebugVariable(i, nullptr);
  bool savedWhileHeld = false;
  std::atomic<bool> published{false};
  expectCycleKeptWhile([&] {
    suspendDebug(0);  // holds the section until resumeDebug
    auto collector = std::async(std::launch::async, [&] {
      uint32_t tick = 0, size = 0;
      void* buffer = nullptr;
      int r = GetDebugData(&tick, &size, &buffer);
      published = true;
      return r;
    });
    const auto begin = Clock::now();
    savedWhileHeld = saveShows(IEC_TRUE, kHold / 2) && saveShows(IEC_FALSE, kHold / 2);
    std::this_thread::sleep_until(begin + kMinHold);
    EXPECT_FALSE(published.load()) << "a trace was published while the host held the section";
    resumeDebug();
    EXPECT_EQ(collector.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(collector.get(), 0);
    FreeDebugData();
  });
  EXPECT_TRUE(savedWhileHeld) << "the retain saves went on while the section was held";
}

TEST_F(MisbehavingHost, NeverGivingTheBufferBackLeavesItUntouchedAndTheCycleRunning) {
  for (uint32_t i = 0; i < DEBUG_VARIABLE_COUNT; ++i) RegisterDebugVariable(i, nullptr);
  suspendDebug(0);
  resumeDebug();
  uint32_t heldTick = 0, size = 0;
  void* buffer = nullptr;
  ASSERT_EQ(GetDebugData(&heldTick, &size, &buffer), 0);
  ASSERT_EQ(size, DEBUG_BUFFER_SIZE);
  std::vector<uint8_t> copy(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
  bool saved = false;
  expectCycleKeptWhile([&] {
    const auto begin = Clock::now();
    saved = saveShows(IEC_TRUE, kHold / 2) && saveShows(IEC_FALSE, kHold / 2);
    std::this_thread::sleep_until(begin + kMinHold);
  });
  EXPECT_TRUE(saved) << "the retain saves went on while the buffer was held";
  EXPECT_EQ(std::memcmp(copy.data(), buffer, size), 0) << "a held buffer was refilled";
  EXPECT_EQ(FreeDebugData(), 1);
  uint32_t tick = 0;
  ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
  EXPECT_GT(tick, heldTick + 40) << "the cycle numbers went on meanwhile";
  FreeDebugData();
}

TEST_F(MisbehavingHost, HoldingThePythonLockForSecondsOnlyHoldsBackTheRequests) {
  // A well-behaved Python thread serves the poll block of the bridge's test resource, which
  // requests again and again while START is held.
  std::atomic<bool> serving{true};
  std::thread server([&] {
    char reply[] = "ok";
    bool answering = false;
    while (serving.load()) {
      void* identity = nullptr;
      answering = PythonIterator(answering ? reply : nullptr, &identity) != nullptr;
      if (!answering) std::this_thread::sleep_for(1ms);
    }
  });
  python_cycle_set(kCyclePoll, 1, 1, "x=1", 0);
  auto repliesGrow = [](int by, std::chrono::milliseconds limit) {
    const int from = python_cycle_replies(kCyclePoll);
    auto end = Clock::now() + limit;
    while (python_cycle_replies(kCyclePoll) < from + by && Clock::now() < end)
      std::this_thread::sleep_for(5ms);
    return python_cycle_replies(kCyclePoll) >= from + by;
  };
  ASSERT_TRUE(repliesGrow(3, 5s)) << "the resource's requests are served";

  bool saved = false;
  int duringHold = 0;
  expectCycleKeptWhile([&] {
    const auto begin = Clock::now();
    ASSERT_EQ(LockPython(), 0);
    std::this_thread::sleep_for(100ms);  // a reply already handed in may still be collected
    const int held = python_cycle_replies(kCyclePoll);
    saved = saveShows(IEC_TRUE, kHold / 2) && saveShows(IEC_FALSE, kHold / 2);
    std::this_thread::sleep_until(begin + kMinHold);
    duringHold = python_cycle_replies(kCyclePoll) - held;
    EXPECT_EQ(UnLockPython(), 1) << "the lock was still the host's";
  });
  EXPECT_TRUE(saved) << "the retain saves went on while the lock was held";
  EXPECT_EQ(duringHold, 0) << "a request went through while the host held the lock";
  EXPECT_TRUE(repliesGrow(3, 5s)) << "requests flow again once the lock is given back";
  python_cycle_set(kCyclePoll, 1, 0, nullptr, 0);
  stopPLC();  // wakes the server with the shutdown mark
  serving = false;
  server.join();
}

TEST_F(MisbehavingHost, FloodingTheLogFromManyThreads) {
  constexpr int kThreads = 8;
  uint32_t before[4];
  for (uint32_t level = 0; level < 4; ++level) before[level] = GetLogCount(level);
  std::atomic<uint32_t> appended[4] = {};
  expectCycleKeptWhile([&] {
    std::atomic<bool> stop{false};
    std::vector<std::thread> flooders;
    for (int t = 0; t < kThreads; ++t) {
      flooders.emplace_back([&, t] {
        std::vector<char> body;
        for (uint32_t seq = 0; !stop.load(std::memory_order_relaxed); ++seq) {
          uint32_t level = (seq + t) % 4;
          logtest::makeBody(0xF100 + t, seq, logtest::bodySizeFor(t, seq), body);
          if (LogMessage(level, body.data(), static_cast<uint32_t>(body.size())) == 1)
            appended[level].fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    std::this_thread::sleep_for(kMinHold);
    stop = true;
    for (auto& f : flooders) f.join();
  });
  for (uint32_t level = 0; level < 4; ++level) {
    SCOPED_TRACE(level);
    EXPECT_EQ(GetLogCount(level) - before[level], appended[level].load());  // before the probe below
    EXPECT_GT(appended[level].load(), 100u);
    // What the ring still holds reads back whole. (A writer lapped while copying breaks the
    // chain on purpose: every older message then reads as absent, the newest included, until
    // the next append.)
    std::vector<char> buf(logtest::kMinBody + 6000);
    for (uint32_t back = 1; back <= 50; ++back) {
      uint32_t n = GetLogMessage(level, GetLogCount(level) - back, buf.data(),
                                 static_cast<uint32_t>(buf.size()), nullptr, nullptr, nullptr);
      if (n == 0) continue;
      logtest::Decoded d{};
      EXPECT_TRUE(logtest::checkBody(buf.data(), n, d)) << back;
    }
    // The level takes and gives back a message after the flood.
    std::vector<char> body;
    logtest::makeBody(0xF1FF, level, 100, body);
    ASSERT_EQ(LogMessage(level, body.data(), 100), 1);
    uint32_t n = GetLogMessage(level, GetLogCount(level) - 1, buf.data(),
                               static_cast<uint32_t>(buf.size()), nullptr, nullptr, nullptr);
    logtest::Decoded d{};
    EXPECT_TRUE(n == 100 && logtest::checkBody(buf.data(), n, d) && d.writer == 0xF1FF);
  }
}

}  // namespace
}  // namespace reliability
