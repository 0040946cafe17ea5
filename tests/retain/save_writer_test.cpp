// The writer thread of the running module: a cycle hands its save over and never waits for the
// writer, a save due while the writer is busy replaces the one it has not taken yet, and the
// stop's save is stored and synced before stopPLC returns, even when the stop's hand-off and
// the stop request both come while the writer is between its look for a save and its end.
// Threads: the test thread starts and stops the runtime; the cycle thread and the writer thread
// make the saves; the observer runs on the writer thread.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "application/config0.h"
#include "debugger/plc_debugger.h"
#include "runtime/retain_testing.h"
#include "runtime/runtime_testing.h"
#include "tests/retain/retain_fixture.h"

namespace {

using namespace std::chrono_literals;
using retain_test::Bytes;
using Op = platform::testing::FileCall::Op;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRetained[28] = {82,  117, 130, 139, 148, 157, 166, 175, 184, 193,
                                    202, 209, 214, 219, 224, 229, 234, 239, 244, 249,
                                    254, 259, 264, 269, 274, 279, 284, 290};

// Every cycle's save is due: the clock moves two seconds per reading.
std::atomic<int32_t> fake_seconds{1000};
void everyCycleSaves(IEC_TIME* now) { *now = {fake_seconds.fetch_add(2), 0}; }

void forceRetained(uint8_t seed) {
  for (size_t i = 0; i < 28; ++i) {
    BOOL b = ((i + seed) % 3 == 0) ? 1 : 0;
    RegisterDebugVariable(kRetained[i], &b);
  }
}
Bytes pattern(uint8_t seed) {
  Bytes v(28);
  for (size_t i = 0; i < 28; ++i) v[i] = ((i + seed) % 3 == 0) ? 1 : 0;
  return v;
}
Bytes fileValues(const std::optional<Bytes>& file, size_t hash_length) {
  if (!file || file->size() != 40 + hash_length) return {};
  return Bytes(file->begin() + 8 + static_cast<long>(hash_length), file->begin() + 36 + static_cast<long>(hash_length));
}

std::string threadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Records which operations the writer makes and on which thread; can hold the writer inside
// its first creation of a file until released (bounded: never longer than `hold_limit`).
struct WriterWatch : platform::testing::FileCallObserver {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool hold = false, held = false, released = false;
  std::vector<Op> ops;
  std::vector<std::string> threads;
  int before(const platform::testing::FileCall& c) override {
    std::unique_lock<std::mutex> lock(mutex);
    if (hold && !held && c.op == Op::kCreate) {
      held = true;
      released_cv.notify_all();
      released_cv.wait_for(lock, 30s, [&] { return released; });
    }
    return 0;
  }
  void after(const platform::testing::FileCall& c, int error) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (error == 0) ops.push_back(c.op);
    // What saves write (the start-up only reads and syncs, on the starting thread).
    if (c.op == Op::kCreate || c.op == Op::kWrite) threads.push_back(threadName());
  }
  bool waitHeld(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return released_cv.wait_for(lock, limit, [&] { return held; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    released_cv.notify_all();
  }
  size_t count(Op op) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<size_t>(std::count(ops.begin(), ops.end(), op));
  }
};

class SaveWriterTest : public retain_test::RetainDirTest {
 protected:
  void SetUp() override {
    RetainDirTest::SetUp();
    static char id[] = "0123456789AB";
    PLC_ID = id;
    ResetDebugVariables();
    common_ticktime__ = 5'000'000;
    // A clock that stands still: only the first cycle after load and the stop save, and the
    // stop request is the runtime's own.
    retain::setTimeSource(retain_test::SteppedClock::read, nullptr);
  }
  void TearDown() override {
    platform::testing::setFileCallObserver(nullptr);
    stopPLC();
    ResetDebugVariables();
    common_ticktime__ = 20'000'000;
    RetainDirTest::TearDown();
  }
  static bool ticksAdvance(uint32_t n, std::chrono::seconds limit) {
    const uint32_t from = runtime::currentTick();
    const auto end = Clock::now() + limit;
    while (runtime::currentTick() - from < n) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

TEST_F(SaveWriterTest, CyclesGoOnWhileTheWriterIsHeldAndOnlyTheNewestPendingSaveIsStored) {
  retain::setTimeSource(everyCycleSaves, nullptr);
  WriterWatch watch;
  watch.hold = true;
  retain_test::Observing observing(&watch);
  ASSERT_EQ(startPLC(0, nullptr), 0);
  ASSERT_TRUE(watch.waitHeld(20s)) << "no save reached the writer";
  const uint32_t handed = retain::testing::savesHandedOff();
  // The writer is stuck in its first save: the cycles, each handing over a save, go on.
  forceRetained(1);
  // The tick moves at a cycle's start and the hand-off comes at its end, so the hand-offs are
  // what is waited for, with a deadline.
  bool handedOn = false;
  for (auto end = Clock::now() + 20s; !handedOn && Clock::now() < end; std::this_thread::sleep_for(2ms))
    handedOn = retain::testing::savesHandedOff() - handed >= 40u;
  EXPECT_TRUE(handedOn) << "the cycle waited for the writer";
  const uint32_t at_release = retain::testing::savesHandedOff();
  watch.release();
  stopPLC();
  // One save was held and the newest pending one followed; the forty and more handed over
  // meanwhile were replaced, not queued. Between the release and the stop the cycles go on
  // handing over saves (as many as the test thread takes to stop them); each of those is
  // stored at most once.
  EXPECT_LE(watch.count(Op::kCreate), 2u + (retain::testing::savesHandedOff() - at_release));
  EXPECT_EQ(fileValues(retain_test::readFile(rb_file), 6), pattern(1));
  for (const std::string& t : watch.threads) EXPECT_EQ(t, "plc-retain");
}

TEST_F(SaveWriterTest, ASaveHandedOverWhileRunningIsStoredWithoutAWakeOrAStop) {
  // The cycle hands its saves over without waking the writer; the writer finds them by
  // itself, while the runtime runs.
  retain::setTimeSource(everyCycleSaves, nullptr);
  ASSERT_EQ(startPLC(0, nullptr), 0);
  forceRetained(2);
  bool stored = false;
  for (auto deadline = Clock::now() + 20s; !stored && Clock::now() < deadline; std::this_thread::sleep_for(2ms))
    stored = fileValues(retain_test::readFile(rb_file), 6) == pattern(2);
  EXPECT_TRUE(stored) << "no save of the running module reached the file";
  EXPECT_EQ(ForceSaveRetainReq(), 0) << "stored before any stop";
}

TEST_F(SaveWriterTest, TheStopSaveIsSyncedBeforeStopReturns) {
  WriterWatch watch;
  retain_test::Observing observing(&watch);
  for (uint8_t run = 0; run < 3; ++run) {
    ASSERT_EQ(startPLC(0, nullptr), 0);
    forceRetained(run);
    ASSERT_TRUE(ticksAdvance(3, 20s));
    stopPLC();
    ResetDebugVariables();
    const size_t ops = watch.ops.size();
    // The last save's data and its directory entry are durable, and nothing follows.
    ASSERT_GE(ops, 3u);
    EXPECT_EQ(watch.ops[ops - 3], Op::kSyncData);
    EXPECT_EQ(watch.ops[ops - 2], Op::kClose);
    EXPECT_EQ(watch.ops[ops - 1], Op::kSyncDirectory);
    EXPECT_EQ(fileValues(retain_test::readFile(rb_file), 6), pattern(run));
  }
}

// The writer alone, with the test thread as the cycle: the writer is held right after it found
// nothing to store, the stop's save is handed over and the stop requested meanwhile.
class StopSaveTest : public retain_test::RetainDirTest {
 protected:
  void SetUp() override {
    RetainDirTest::SetUp();
    static char id[] = "0123456789AB";
    PLC_ID = id;
    retain::initRetainInfo(28);
    ASSERT_EQ(CheckRetainBuffer(), 0);
  }
  void TearDown() override {
    retain::stopSaveWriter();
    RetainDirTest::TearDown();
  }
};

TEST_F(StopSaveTest, TheStopsSaveHandedOverWhileTheWriterFoundNothingIsStoredBeforeItEnds) {
  retain_test::SteppedClock::now.tv_sec += 2;
  saveValues(pattern(1));  // no writer yet: stored on this thread
  ASSERT_EQ(fileValues(retain_test::readFile(rb_file), 6), pattern(1));

  retain::testing::holdWriterWhenIdle();
  ASSERT_TRUE(retain::startSaveWriter());
  ASSERT_TRUE(retain::testing::waitWriterHeld(20000)) << "the writer never looked for a save";
  // The cycle's last step: the stop's save, handed over while the writer is held.
  retain_test::SteppedClock::stopping = 1;
  saveValues(pattern(2));
  retain_test::SteppedClock::stopping = 0;
  // Sets the stop request, which releases the writer, and waits for its end.
  retain::stopSaveWriter();
  EXPECT_EQ(fileValues(retain_test::readFile(rb_file), 6), pattern(2)) << "the stop's save was lost";
  EXPECT_EQ(fileValues(retain_test::readFile(rb_file_bckp), 6), pattern(1));
}

}  // namespace
