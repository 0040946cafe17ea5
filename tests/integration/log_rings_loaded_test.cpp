// The log rings and the LOGGER block as a host reaches them: through liborvante.so loaded with
// dlopen, the real clock and cycle counter, and host threads appending and reading at once.
// Run time of the concurrent case: ORVANTE_LOG_STRESS_MS (default 400 ms).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "iec/logger_block.h"  // the LOGGER record and LOG_SEVERITY only; calls go through dlsym
#include "tests/support/log_bodies.h"

namespace {

// Entry points of the loaded module, filled in by name in SetUpTestSuite. dlsym returns an untyped
// address, so each signature here must match the exported function exactly; neither the compiler
// nor the linker checks it.
struct LogApi {
  int (*logMessage)(uint32_t, const char*, uint32_t);
  uint32_t (*getLogCount)(uint32_t);
  uint32_t (*getLogMessage)(uint32_t, uint32_t, char*, uint32_t, uint32_t*, uint32_t*, uint32_t*);
  void (*resetLogCount)();
  void (*loggerInit)(LOGGER*, BOOL);
  void (*loggerBody)(LOGGER*);
  uint32_t* tick;
  int (*startPLC)(int, char**);
  void (*stopPLC)();
};

// Casts the symbol's address to the type of the field it fills. A failed ASSERT returns only from
// this helper, so the caller goes on to the next symbol.
template <class T>
void resolve(void* module, const char* name, T& out) {
  out = reinterpret_cast<T>(dlsym(module, name));
  ASSERT_NE(out, nullptr) << name << ": " << dlerror();
}

class LogRingsLoaded : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW binds all undefined functions at load, so a missing one fails here and not in the
    // middle of a test. RTLD_LOCAL keeps the module's symbols out of later global lookups.
    module_ = dlopen(ORVANTE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    resolve(module_, "LogMessage", api_.logMessage);
    resolve(module_, "GetLogCount", api_.getLogCount);
    resolve(module_, "GetLogMessage", api_.getLogMessage);
    resolve(module_, "ResetLogCount", api_.resetLogCount);
    resolve(module_, "LOGGER_init__", api_.loggerInit);
    resolve(module_, "LOGGER_body__", api_.loggerBody);
    resolve(module_, "__tick", api_.tick);
    resolve(module_, "startPLC", api_.startPLC);
    resolve(module_, "stopPLC", api_.stopPLC);
  }
  static void TearDownTestSuite() {
    if (module_ != nullptr) dlclose(module_);
    module_ = nullptr;
  }
  // The module stays loaded for the whole suite, so counts from one test would carry into the next
  // without this reset. The assertion stops a test before it calls through null pointers when
  // loading failed.
  void SetUp() override {
    ASSERT_NE(module_, nullptr);
    api_.resetLogCount();
  }

  // Reads into a 16384-byte buffer and cuts it to the returned length, so a return of 0 yields an
  // empty string.
  std::string read(uint32_t level, uint32_t id, uint32_t* tick = nullptr, uint32_t* sec = nullptr,
                   uint32_t* nsec = nullptr) {
    std::string buf(16384, '\0');
    buf.resize(api_.getLogMessage(level, id, buf.data(), uint32_t(buf.size()), tick, sec, nsec));
    return buf;
  }

  static void* module_;
  static LogApi api_;
};

void* LogRingsLoaded::module_ = nullptr;
LogApi LogRingsLoaded::api_ = {};

TEST_F(LogRingsLoaded, MessageComesBackWithTickAndWallClock) {
  const uint32_t tickNow = std::atomic_ref<uint32_t>(*api_.tick).load();
  const int64_t before = std::time(nullptr);
  ASSERT_EQ(api_.logMessage(LOG_WARNING, "valve 3 stuck", 13), 1);
  const int64_t after = std::time(nullptr);
  EXPECT_EQ(api_.getLogCount(LOG_WARNING), 1u);
  // nsec starts at 1 so that a call which never writes it fails the whole-millisecond check below.
  uint32_t tick = 0, sec = 0, nsec = 1;
  EXPECT_EQ(read(LOG_WARNING, 0, &tick, &sec, &nsec), "valve 3 stuck");
  EXPECT_EQ(tick, tickNow);
  EXPECT_GE(int64_t(int32_t(sec)), before - 2);
  EXPECT_LE(int64_t(int32_t(sec)), after + 2);
  EXPECT_EQ(nsec % 1000000u, 0u);
  EXPECT_LT(nsec, 1000000000u);
}

TEST_F(LogRingsLoaded, RefusalsSeenByTheHost) {
  // One byte over the limit: 16364 bytes are refused, and the 16363 left after pop_back are
  // accepted.
  std::string big(16364, 'b');
  EXPECT_EQ(api_.logMessage(LOG_DEBUG, big.data(), uint32_t(big.size())), 0);
  EXPECT_EQ(api_.getLogCount(LOG_DEBUG), 0u);
  // The text has 31 characters; the explicit length of 32 makes the terminating zero part of the
  // expected message.
  EXPECT_EQ(read(LOG_CRITICAL, 0), std::string("Logging error : message too big", 32));
  big.pop_back();
  EXPECT_EQ(api_.logMessage(LOG_DEBUG, big.data(), uint32_t(big.size())), 1);
  EXPECT_EQ(read(LOG_DEBUG, 0), big);

  for (uint32_t level : {4u, 9u, 255u}) {
    EXPECT_EQ(api_.logMessage(level, "x", 1), 0) << level;
    EXPECT_EQ(api_.getLogCount(level), 0u) << level;
  }
  // Still the single entry from the oversized message: the refused levels add no error entry of
  // their own.
  EXPECT_EQ(api_.getLogCount(LOG_CRITICAL), 1u);
  EXPECT_EQ(api_.getLogCount(LOG_DEBUG), 1u);
}

TEST_F(LogRingsLoaded, LoggerBlockLogsOnTheEdge) {
  LOGGER block{};
  api_.loggerInit(&block, IEC_FALSE);
  IEC_STRING text{};
  text.len = 9;
  std::string("tank full").copy(text.body, 9);
  IEC_SET(block.TEXT, text);
  IEC_SET(block.SEVERITY, LOG_CRITICAL);
  // Rising edges come at the second and fifth calls, hence two messages; the third call, with POST
  // still set, logs nothing.
  for (BOOL post : {0, 1, 1, 0, 1}) {
    IEC_SET(block.POST, BOOL(post));
    api_.loggerBody(&block);
  }
  EXPECT_EQ(api_.getLogCount(LOG_CRITICAL), 2u);
  EXPECT_EQ(read(LOG_CRITICAL, 1), "tank full");
  EXPECT_EQ(api_.getLogCount(LOG_INFO), 0u);
}

// With the cycle running, a host message carries the cycle number of the moment it was logged;
// messages and counts survive a stop and a new start.
TEST_F(LogRingsLoaded, MessagesCarryTheRunningTickAndSurviveRestart) {
  auto tickNow = [] { return std::atomic_ref<uint32_t>(*api_.tick).load(); };
  ASSERT_EQ(api_.startPLC(0, nullptr), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // On a timeout the loop just ends, and the check of `before` further down reports it.
  while (tickNow() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const uint32_t before = tickNow();
  ASSERT_EQ(api_.logMessage(LOG_DEBUG, "while running", 13), 1);
  const uint32_t after = tickNow();
  // Stopped ahead of that check, because a failing ASSERT leaves the test at once and the cycle
  // would keep running.
  api_.stopPLC();
  ASSERT_GE(before, 3u) << "the cycle did not run";

  uint32_t tick = 0;
  EXPECT_EQ(read(LOG_DEBUG, 0, &tick), "while running");
  // The cycle may advance between the two readings and the call, so the tick can only be bounded,
  // not matched exactly.
  EXPECT_GE(tick, before);
  EXPECT_LE(tick, after);

  ASSERT_EQ(api_.startPLC(0, nullptr), 0);
  api_.stopPLC();
  EXPECT_EQ(api_.getLogCount(LOG_DEBUG), 1u);
  EXPECT_EQ(read(LOG_DEBUG, 0), "while running");
}

// Host threads append self-checking messages through LogMessage while others read them back.
TEST_F(LogRingsLoaded, HostThreadsAppendAndReadAtOnce) {
  constexpr uint32_t kWriters = 4, kReaders = 3;
  const char* env = std::getenv("ORVANTE_LOG_STRESS_MS");
  // Unset, non-numeric, zero and negative values all give 400.
  const int ms = env && std::atoi(env) > 0 ? std::atoi(env) : 400;
  std::atomic<bool> stop{false};
  // One row of four levels per writer: writer 2 at level 3 uses index 11. Each thread touches only
  // its own elements, so plain integers are enough until the join.
  std::vector<uint64_t> appended(kWriters * 4, 0);
  std::vector<uint64_t> bad(kReaders, 0), found(kReaders, 0);
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      std::vector<char> body;
      for (uint32_t seq = 0; !stop.load(std::memory_order_relaxed); ++seq) {
        // The level follows from writer and sequence number, so a reader can recompute it from the
        // decoded body: writer 3, sequence 6 gives 9 % 4 = 1.
        const uint32_t level = (w + seq) % 4;
        logtest::makeBody(w, seq, logtest::bodySizeFor(w, seq), body);
        if (api_.logMessage(level, body.data(), uint32_t(body.size())) == 1) ++appended[w * 4 + level];
        if (seq % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  for (uint32_t r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      std::mt19937 rng(r + 7);
      std::vector<char> buf(16384);
      while (!stop.load(std::memory_order_relaxed)) {
        const uint32_t level = rng() % 4;
        // Picks one of the newest 50 ids: with a count of 100, ids 50 to 99. With few messages the
        // unsigned subtraction wraps to a huge id.
        const uint32_t id = api_.getLogCount(level) - 1 - rng() % 50;
        const uint32_t len = api_.getLogMessage(level, id, buf.data(), uint32_t(buf.size()), nullptr, nullptr, nullptr);
        // Nothing was returned for this id, which counts neither as found nor as bad.
        if (len == 0) continue;
        ++found[r];
        logtest::Decoded d;
        if (!logtest::checkBody(buf.data(), len, d) || d.writer >= kWriters || (d.writer + d.seq) % 4 != level) ++bad[r];
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  stop.store(true);
  // The joins order every thread's writes before the sums below.
  for (auto& t : threads) t.join();

  uint64_t totalBad = 0, totalFound = 0;
  for (uint32_t r = 0; r < kReaders; ++r) {
    totalBad += bad[r];
    totalFound += found[r];
  }
  EXPECT_EQ(totalBad, 0u);
  // Without this, readers that never got a message would let the check for bad ones pass emptily.
  EXPECT_GT(totalFound, 0u);
  for (uint32_t level = 0; level < 4; ++level) {
    uint64_t sum = 0;
    for (uint32_t w = 0; w < kWriters; ++w) sum += appended[w * 4 + level];
    // The count must equal the accepted calls exactly, so a lost or doubled increment among the
    // writers shows up here.
    EXPECT_EQ(uint64_t(api_.getLogCount(level)), sum) << "level " << level;
  }
}

}  // namespace
