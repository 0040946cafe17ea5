// The cycle never waits for a host thread: while host threads hold, hammer and wait on every
// gate and enter the cycle timer, and are frozen at random moments inside those calls, the
// running cycle keeps the timer's grid and no cycle goes to sleep inside its work. Probes at
// the start and the end of every cycle run on the cycle thread; the host threads and the
// freezer are the test's own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include "application/config0.h"
#include "debugger/plc_debugger.h"
#include "platform/testing.h"
#include "runtime/gates.h"
#include "runtime/plc_main.h"
#include "runtime/retain.h"
#include "runtime/runtime_testing.h"
#include "runtime/shared_word.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kPeriodNs = 10'000'000;
constexpr auto kPeriod = 10ms;
constexpr auto kRun = 3s;
// A frozen host stays in its signal handler this long: a cycle that waited for it would show
// a gap near this length between two cycle starts.
constexpr auto kFreeze = 600ms;
// Much longer than any scheduling delay of a woken thread, much shorter than a freeze.
constexpr auto kLongestGap = 250ms;

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer's own runtime takes internal locks around the atomic operations it
// instruments, so the cycle thread may sleep there: the count of sleeps says nothing about
// the module in that build. The grid and gap checks still run.
constexpr bool kCountSleeps = false;
#else
constexpr bool kCountSleeps = true;
#endif

long voluntarySwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

struct CycleSample {
  Clock::time_point start;
  long switchesAtStart;
  long switchesAtEnd;
};

// Fixed storage: the probes neither allocate nor lock.
struct Recorder {
  static constexpr size_t kCapacity = 4096;
  CycleSample samples[kCapacity];
  std::atomic<size_t> count{0};
  std::atomic<bool> recording{false};
  Clock::time_point start;
  long switchesAtStart = 0;

  static void onStart(void* context) {
    auto* self = static_cast<Recorder*>(context);
    self->start = Clock::now();
    self->switchesAtStart = voluntarySwitches();
  }
  static void onEnd(uint32_t, void* context) {
    auto* self = static_cast<Recorder*>(context);
    if (!self->recording.load()) return;
    size_t n = self->count.load(std::memory_order_relaxed);
    if (n == kCapacity) return;
    self->samples[n] = {self->start, self->switchesAtStart, voluntarySwitches()};
    self->count.store(n + 1, std::memory_order_release);
  }
};

void freezeHere(int) {
  int saved = errno;
  timespec freeze{0, long(std::chrono::nanoseconds(kFreeze).count())};
  while (::nanosleep(&freeze, &freeze) != 0 && errno == EINTR) {
  }
  errno = saved;
}

// No save is ever due but the stop's: the test's cycles do no file work.
void clockWithoutSaves(IEC_TIME* now) { *now = IEC_TIME{0, 0}; }

class GateContention : public ::testing::Test {
 protected:
  void SetUp() override {
    savedTicktime = runtime::loadWord(common_ticktime__);
    runtime::storeWord(common_ticktime__, kPeriodNs);
    retain::setTimeSource(clockWithoutSaves, nullptr);
    semaphores = platform::testing::openSemaphores();
    struct sigaction freeze{};
    freeze.sa_handler = freezeHere;
    sigemptyset(&freeze.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &freeze, &savedAction), 0);
    runtime::testing::setCycleStartProbe(&Recorder::onStart, &recorder);
    runtime::testing::setCycleProbe(&Recorder::onEnd, &recorder);
  }
  void TearDown() override {
    stopHosts();
    stopPLC();
    joinHosts();
    runtime::testing::setCycleStartProbe(nullptr, nullptr);
    runtime::testing::setCycleProbe(nullptr, nullptr);
    ::sigaction(SIGUSR1, &savedAction, nullptr);
    retain::setTimeSource(nullptr, nullptr);
    retain::resetLastSave();
    runtime::storeWord(common_ticktime__, savedTicktime);
    suspendDebug(1);  // tracing off again for the next test
    EXPECT_EQ(platform::testing::openSemaphores(), semaphores) << "a waiter kept a slot";
  }

  template <class Body>
  void host(Body body) {
    hosts.emplace_back([this, body] {
      while (!stop.load()) body();
    });
  }
  void stopHosts() {
    stop = true;
    if (freezer.joinable()) freezer.join();
  }
  void joinHosts() {
    for (auto& h : hosts) h.join();
    hosts.clear();
  }

  uint64_t savedTicktime = 0;
  unsigned semaphores = 0;
  struct sigaction savedAction{};
  Recorder recorder;
  std::atomic<bool> stop{false};
  std::vector<std::thread> hosts;
  std::thread freezer;
};

TEST_F(GateContention, CycleKeepsItsPeriodWhileHostsHoldHammerAndFreezeInEveryGate) {
  ASSERT_EQ(startPLC(0, nullptr), 0);
  uint64_t period = 0, next = 0;
  ASSERT_TRUE(platform::testing::timerSchedule(runtime::loadWord(PLC_timer), &period, &next));
  ASSERT_EQ(period, kPeriodNs);
  resumeDebug();  // tracing on: the cycle tries the debug section every cycle

  // Holders keep a gate for several periods at a time, so that cycles find it taken.
  host([] {
    suspendDebug(0);
    std::this_thread::sleep_for(3 * kPeriod);
    resumeDebug();
    std::this_thread::sleep_for(kPeriod / 2);
  });
  host([] {
    if (LockPython() == 0) {
      std::this_thread::sleep_for(3 * kPeriod);
      UnLockPython();
    }
    std::this_thread::sleep_for(kPeriod / 2);
  });
  // Hammers call the legal operations as fast as they can.
  for (int i = 0; i < 2; ++i) {
    host([] {
      suspendDebug(1);
      resumeDebug();
    });
    host([] {
      if (LockPython() == 0) UnLockPython();
      UnBlockPythonCommands();
    });
  }
  // Waiters block on the two signals, as a host's debug and Python threads do.
  host([] {
    uint32_t tick, size;
    void* buffer;
    if (GetDebugData(&tick, &size, &buffer) == 0) FreeDebugData();
  });
  host([] { WaitPythonCommands(); });
  // A host that reads the cycle timer's schedule enters the timer as tick alignment's re-arm
  // does; frozen in there, it must not hold up the cycle's wait for the next expiry.
  host([] {
    uint64_t period, next;
    platform::testing::timerSchedule(runtime::loadWord(PLC_timer), &period, &next);
  });

  // Every host thread is frozen inside whatever it was doing, at random moments, several
  // times over the run (some freezes overlap).
  std::vector<pthread_t> targets;
  for (auto& h : hosts) targets.push_back(h.native_handle());
  recorder.recording = true;
  const Clock::time_point windowStart = Clock::now();
  const Clock::time_point end = windowStart + kRun;
  freezer = std::thread([this, targets, end] {
    std::minstd_rand random(20261222);
    while (!stop.load() && Clock::now() < end) {
      ::pthread_kill(targets[random() % targets.size()], SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 100));
    }
  });
  while (Clock::now() < end) std::this_thread::sleep_for(20ms);
  recorder.recording = false;
  const Clock::time_point windowEnd = Clock::now();
  const size_t n = recorder.count.load(std::memory_order_acquire);
  stopHosts();

  ASSERT_GE(n, 2u);
  const CycleSample* s = recorder.samples;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  // The grid: one expiry every period. A cycle that waited for a host loses every slot that
  // passed meanwhile (pending expiries are not counted), so the cycles run show it.
  const double slots = ms(windowEnd - windowStart) / ms(kPeriod);
  EXPECT_GE(double(n), slots / 2) << n << " cycles in " << slots << " slots of the grid";
  // The longest time without a cycle start, the edges of the window included.
  Clock::duration longest = s[0].start - windowStart;
  size_t after = 0;  // cycles recorded before the longest gap
  for (size_t i = 1; i <= n; ++i) {
    Clock::duration gap = (i < n ? s[i].start : windowEnd) - s[i - 1].start;
    if (gap > longest) longest = gap, after = i;
  }
  EXPECT_LT(longest, kLongestGap) << "no cycle started for " << ms(longest) << " ms after the "
                                  << after << "th of " << n;
  if (kCountSleeps) {
    size_t slept = 0;
    for (size_t i = 0; i < n; ++i)
      if (s[i].switchesAtEnd != s[i].switchesAtStart) ++slept;
    EXPECT_EQ(slept, 0u) << "cycles whose work went to sleep, of " << n;
  }
}

}  // namespace
