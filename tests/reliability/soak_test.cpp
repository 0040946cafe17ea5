// Soak: the module runs while host threads do everything at once for a fixed time: collect and
// free traces; register, force and reset variables inside and outside the debug bracket;
// append and read logs at all levels with random sizes and buffer sizes; serve the Python
// requests of request blocks that run in the cycle (the bridge's test resource) and take the
// Python lock besides; align the tick; and stop and restart the runtime in a loop. Checked throughout: the cycle keeps running
// (cycles counted against the time each run lasted), no message read back is torn, every stop
// leaves complete retain files, and the last one is what the next start restores. Sanitizer
// builds check the rest (no data race, no bad access).
// Length: ORVANTE_SOAK_SECONDS (default 4 s, the form CI runs).
// Threads: the test thread starts and stops the runtime; one thread per activity.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "application/config0.h"
#include "debugger/plc_debugger.h"
#include "runtime/gates.h"
#include "runtime/log_rings.h"
#include "runtime/plc_main.h"
#include "runtime/tick_alignment.h"
#include "python_bridge/py_ext.h"
#include "tests/python_bridge/cycle_module/python_cycle_resource.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/log_bodies.h"

namespace reliability {
namespace {

constexpr uint32_t kWriterBase = 0x50AC0000;  // writer ids of the soak's log bodies

// Texts the module itself may log.
constexpr char kTooBig[] = "Logging error : message too big";
constexpr char kDefaults[] = "RETAIN memory invalid - defaults used";

struct Counters {
  std::atomic<uint64_t> ops{0};
  std::atomic<uint64_t> traces{0};
  std::atomic<uint64_t> logsRead{0};
  std::atomic<uint64_t> logsWritten{0};
  std::atomic<uint64_t> torn{0};
  std::atomic<uint64_t> pythonServed{0};
  std::atomic<uint64_t> aligns{0};
};

// A message read back: whole (or a prefix of) a body of the soak's writers, or a text of
// the module's own. Anything else is a torn or mixed-up read.
bool plausible(const std::vector<char>& buf, uint32_t copied, uint32_t length) {
  auto startsAs = [&](const char* text) { return copied == 0 || std::memcmp(buf.data(), text, copied) == 0; };
  if (length == sizeof kTooBig && startsAs(kTooBig)) return true;
  if (length == sizeof kDefaults && startsAs(kDefaults)) return true;
  if (copied < logtest::kHeaderSize) return length >= logtest::kMinBody;
  uint32_t writer, seq, size;
  std::memcpy(&writer, buf.data(), 4);
  std::memcpy(&seq, buf.data() + 4, 4);
  std::memcpy(&size, buf.data() + 8, 4);
  if ((writer & 0xFFFF0000u) != kWriterBase || size != length) return false;
  std::vector<char> expected;
  logtest::makeBody(writer, seq, size, expected);
  return std::memcmp(expected.data(), buf.data(), copied) == 0;
}

// Steady-clock time in ns, for the heartbeats.
int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

class Soak : public ::testing::Test {
 protected:
  void TearDown() override {
    stop = true;
    for (auto& t : threads) t.join();
    stopPLC();
    ResetDebugVariables();
    suspendDebug(1);
    PLC_ID = nullptr;
    watchdogStop = true;
    if (watchdog.joinable()) watchdog.join();
  }

  template <class Fn>
  void spawn(uint32_t seed, Fn body) {
    beats.push_back(std::make_unique<Beat>());
    Beat* beat = beats.back().get();
    beat->seed = seed;
    beat->at = nowNs();
    threads.emplace_back([this, seed, body, beat]() mutable {
      std::mt19937 rng(seed);
      while (!stop.load(std::memory_order_relaxed)) {
        body(rng);
        counters.ops.fetch_add(1, std::memory_order_relaxed);
        beat->at.store(nowNs(), std::memory_order_relaxed);
      }
    });
  }

  // The controlling thread's step, for the watchdog.
  void step(const char* what) {
    controlStep.store(what);
    controlAt.store(nowNs());
  }

  // A hang would otherwise show as a run that prints nothing until something kills it: a
  // thread (host activity or the controlling thread) that makes no progress for a minute is
  // named on standard error and the process is aborted, so the run fails with the culprit.
  // Every activity's iteration takes milliseconds, even under a sanitizer on a loaded machine.
  void startWatchdog() {
    watchdog = std::thread([this] {
      constexpr int64_t kStuckNs = 60'000'000'000;
      while (!watchdogStop.load()) {
        std::this_thread::sleep_for(200ms);
        const int64_t now = nowNs();
        std::string stuck;
        for (const auto& b : beats)
          if (!stop.load() && now - b->at.load(std::memory_order_relaxed) > kStuckNs)
            stuck += " activity " + std::to_string(b->seed);
        if (now - controlAt.load() > kStuckNs) stuck += std::string(" controlling thread in ") + controlStep.load();
        if (!stuck.empty()) {
          std::fprintf(stderr, "soak: no progress for 60 s:%s\n", stuck.c_str());
          std::fflush(stderr);
          std::abort();
        }
      }
    });
  }

  struct Beat {
    uint32_t seed = 0;
    std::atomic<int64_t> at{0};  // last completed iteration
  };

  StateDir dir;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Beat>> beats;
  std::atomic<const char*> controlStep{"set-up"};
  std::atomic<int64_t> controlAt{nowNs()};
  std::atomic<bool> watchdogStop{false};
  std::thread watchdog;
  Counters counters;
  CycleRecorder recorder;  // every cycle, stamped on the cycle thread at its end
};

TEST_F(Soak, EverythingAtOnceWhileTheRuntimeStopsAndStarts) {
  const double seconds = secondsFromEnv("ORVANTE_SOAK_SECONDS", 4.0);
  PLC_ID = kPlcId;

  // Trace collector: blocks for data, checks it, gives it back (fails fast while stopped).
  spawn(1, [this](std::mt19937& rng) {
    uint32_t tick = 0, size = 0;
    void* buffer = nullptr;
    if (GetDebugData(&tick, &size, &buffer) != 0) {
      std::this_thread::sleep_for(1ms);
      return;
    }
    EXPECT_LE(size, DEBUG_BUFFER_SIZE);
    counters.traces.fetch_add(1, std::memory_order_relaxed);
    if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
    FreeDebugData();
  });
  // Registration and forcing inside the debug bracket.
  spawn(2, [](std::mt19937& rng) {
    suspendDebug(0);
    for (int i = 0; i < 4; ++i) RegisterDebugVariable(rng() % (DEBUG_VARIABLE_COUNT + 6), nullptr);
    BOOL b = rng() & 1;
    RegisterDebugVariable(kRetained[rng() % kRetained.size()], &b);
    resumeDebug();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
  });
  // Forcing outside the bracket: the time input and retained memories; now and then a reset.
  spawn(3, [](std::mt19937& rng) {
    LWORD clock = 1700000000ull + rng() % 86400;
    RegisterDebugVariable(0, &clock);  // CLOCK_SECONDS
    BOOL b = rng() & 1;
    RegisterDebugVariable(kRetained[rng() % kRetained.size()], &b);
    if (rng() % 64 == 0) ResetDebugVariables();
    if (rng() % 128 == 0) suspendDebug(1);  // tracing off; the bracket turns it on again
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
  });
  // Log writers at all levels; now and then a body too big for any ring.
  for (uint32_t w = 0; w < 3; ++w) {
    spawn(10 + w, [this, w, seq = uint32_t{0}](std::mt19937& rng) mutable {
      std::vector<char> body;
      const uint32_t size = rng() % 200 == 0 ? 16364 + rng() % 100
                                             : logtest::bodySizeFor(w, seq);
      logtest::makeBody(kWriterBase | w, seq++, std::max(size, logtest::kMinBody), body);
      if (LogMessage(rng() % 4, body.data(), static_cast<uint32_t>(body.size())) == 1)
        counters.logsWritten.fetch_add(1, std::memory_order_relaxed);
      if (rng() % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
    });
  }
  // Log readers: random levels, numbers near the newest and buffer sizes of every kind.
  for (uint32_t r = 0; r < 2; ++r) {
    spawn(20 + r, [this](std::mt19937& rng) {
      const uint32_t level = rng() % 4;
      const uint32_t count = GetLogCount(level);
      const uint32_t id = count - 1 - rng() % 40;
      const uint32_t max = rng() % 3 == 0 ? rng() % 64 : rng() % 7000;
      std::vector<char> buf(max);  // exactly max bytes: a copy past it is an ASan finding
      uint32_t tick = 0, sec = 0, nsec = 0;
      const uint32_t length = GetLogMessage(level, id, buf.data(), max, &tick, &sec, &nsec);
      if (length == 0) return;
      counters.logsRead.fetch_add(1, std::memory_order_relaxed);
      if (!plausible(buf, std::min(max, length), length)) counters.torn.fetch_add(1);
      if (nsec % 1000000 != 0) counters.torn.fetch_add(1);
    });
  }
  // Python lock holder, as a host's Python thread looking at the request table.
  spawn(30, [](std::mt19937& rng) {
    if (LockPython() == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      UnLockPython();
    } else {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
  });

  // The host's Python thread: answers every request with "re:" and its source; now and then
  // it keeps a request for a while before answering (the block waits, the cycle does not).
  spawn(31, [this, reply = std::string(), answering = false](std::mt19937& rng) mutable {
    void* identity = nullptr;
    char* source = PythonIterator(answering ? reply.data() : nullptr, &identity);
    if (source == nullptr) {  // shut down (stopped) or its wait failed
      answering = false;
      std::this_thread::sleep_for(1ms);
      return;
    }
    counters.pythonServed.fetch_add(1, std::memory_order_relaxed);
    reply = std::string("re:") + source;
    answering = true;
    if (rng() % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
  });
  // Inputs of the request blocks: the poll block requests while START is held; the eval
  // block on each rising edge; sources change all the time.
  spawn(32, [n = 0u](std::mt19937& rng) mutable {
    const std::string source = "x=" + std::to_string(n++);
    python_cycle_set(kCyclePoll, 1, rng() % 8 != 0, source.c_str(), 0);
    python_cycle_set(kCycleEvalA, 1, n % 2, source.c_str(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 30));
  });
  // The sync events of an outside clock of about the cycle's period; now and then a new
  // calibration.
  spawn(40, [this](std::mt19937& rng) {
    if (rng() % 64 == 0) {
      for (int i = 0; i < 4; ++i) {
        align_tick(-1);
        std::this_thread::sleep_for(20ms);
      }
    }
    align_tick(static_cast<int>(rng() % 100));
    counters.aligns.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(20ms);
  });

  startWatchdog();
  // The controlling thread: start, run for a while, stop; check the files after each stop.
  std::mt19937 rng(99);
  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  uint64_t cycles = 0, restarts = 0;
  double runningMs = 0;
  while (Clock::now() < end) {
    const uint32_t before = runtime::currentTick();
    const uint32_t firstRecord = recorder.count();
    const auto started = Clock::now();
    step("startPLC");
    ASSERT_EQ(startPLC(0, nullptr), 0);
    step("running");
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 600));
    step("stopPLC");
    stopPLC();
    step("checking the files");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    const uint32_t ran = runtime::currentTick() - before;
    const uint32_t records = recorder.count() - firstRecord;
    ASSERT_EQ(records, ran) << "every cycle of the run passed the probe";
    ASSERT_GE(records, 1u) << "the final cycle";
    ASSERT_LE(recorder.count(), CycleRecorder::kCapacity) << "a soak longer than the recorder";
    // The floor is judged on the time the cycles ran, from the first cycle to the final one as
    // the cycle thread stamped them: the restore before the first cycle and the save and join
    // after the final one are not cycle time. A 20 ms period, which
    // alignment to a jittery 20 ms clock only shifts; a loaded machine may merge expiries.
    const double cyclingMs =
        (recorder.ends(firstRecord + records - 1, firstRecord + records)[0] -
         recorder.entryOf(firstRecord)) / 1e6;
    EXPECT_GE(ran, static_cast<uint32_t>(cyclingMs / 20.0 * 0.4) + 1)
        << ran << " cycles in " << cyclingMs << " ms of cycling (a run of " << ms << " ms)";
    // The ceiling on the whole run's time, which only adds to the allowance.
    EXPECT_LE(ran, static_cast<uint32_t>(ms / 20.0 * 1.5) + 3) << "run of " << ms << " ms";
    cycles += ran;
    runningMs += ms;
    ++restarts;
    // The stop's save completed, and the backup, if any, is a complete earlier save.
    EXPECT_TRUE(completeFile("retain_buffer_file").has_value()) << "after stop " << restarts;
    if (std::filesystem::exists("retain_buffer_file.bak")) {
      EXPECT_TRUE(completeFile("retain_buffer_file.bak").has_value()) << "after stop " << restarts;
    }
  }
  step("joining the host threads");
  stop = true;
  for (auto& t : threads) t.join();
  threads.clear();
  step("restart and restore");

  // With the hosts quiet: a start restores exactly the last stop's save.
  ResetDebugVariables();
  const auto last = completeFile("retain_buffer_file");
  ASSERT_TRUE(last.has_value());
  const uint32_t warnings = GetLogCount(LOG_WARNING);
  common_ticktime__ = 3600ull * 1000 * 1000 * 1000;
  ASSERT_EQ(startPLC(0, nullptr), 0);
  for (size_t i = 0; i < kRetained.size(); ++i)
    EXPECT_EQ(iec::load(static_cast<iec::PlainCell<BOOL>*>(dbgvardsc[kRetained[i]].cell)->value),
              (*last)[i])
        << i;
  stopPLC();
  common_ticktime__ = 20'000'000;
  EXPECT_EQ(GetLogCount(LOG_WARNING), warnings);

  // Every reply a block collected is the answer to one of the sources it sent, whole.
  uint64_t replies = 0;
  for (int block : {kCycleEvalA, kCyclePoll}) {
    for (int n = 0; n < python_cycle_replies(block); ++n, ++replies) {
      char text[128];
      ASSERT_GE(python_cycle_reply(block, n, text), 0);
      const std::string t(text);
      EXPECT_TRUE(t.rfind("re:x=", 0) == 0 && t.size() > 5 &&
                  t.find_first_not_of("0123456789", 5) == std::string::npos)
          << "block " << block << " reply " << n << ": " << t;
    }
  }
  EXPECT_GT(counters.pythonServed.load(), 0u);
  EXPECT_GT(replies, 0u);

  EXPECT_EQ(counters.torn.load(), 0u) << "messages read back torn";
  EXPECT_GT(counters.traces.load(), 0u);
  EXPECT_GT(counters.logsRead.load(), 0u);
  const double opsPerSecond = counters.ops.load() / seconds;
  std::cout << "soak: " << seconds << " s, " << restarts << " starts and stops, " << cycles
            << " cycles in " << runningMs / 1000 << " s running (" << cycles / (runningMs / 20.0) * 100
            << " % of the 20 ms grid), " << counters.ops.load() << " host operations ("
            << static_cast<uint64_t>(opsPerSecond) << "/s), " << counters.traces.load()
            << " traces, " << counters.logsWritten.load() << " log appends, "
            << counters.logsRead.load() << " log reads, 0 torn, " << counters.pythonServed.load()
            << " Python requests served (" << replies << " replies checked), "
            << counters.aligns.load() << " sync events\n";
  RecordProperty("ops_per_second", static_cast<int>(opsPerSecond));
  RecordProperty("cycles", static_cast<int>(cycles));
}

}  // namespace
}  // namespace reliability
