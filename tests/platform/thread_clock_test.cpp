// The platform's threads (create, join, close, timer slack), wall clock and critical section.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/critical_section.h"
#include "platform/platform.h"
#include "platform/testing.h"

namespace {

using namespace std::chrono_literals;

// Written by the thread under test and read by the test after the join. The start values show a
// body that never ran: false, and a slack of -1.
struct Probe {
  std::atomic<bool> ran{false};
  std::atomic<long> slack{-1};
};

uint32_t probeBody(void* arg) {
  auto* p = static_cast<Probe*>(arg);
  // The kernel keeps timer slack per thread and returns it as the call's result, in nanoseconds,
  // so the new thread has to ask for itself.
  p->slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  p->ran = true;
  return 7;
}

TEST(Thread, RunsTheBodyWithTheSmallestTimerSlack) {
  Probe probe;
  platform::Handle t = platform::threadCreate(probeBody, &probe);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(platform::threadJoin(t));
  EXPECT_TRUE(probe.ran);
  // 1 ns is the smallest slack that can be set; passing 0 to the kernel would restore the thread's
  // default instead.
  EXPECT_EQ(probe.slack, 1);
  EXPECT_TRUE(platform::threadJoin(t)) << "a second join returns at once";
  EXPECT_TRUE(platform::threadClose(t));
  EXPECT_FALSE(platform::threadJoin(t));
  EXPECT_FALSE(platform::threadClose(t));
}

TEST(Thread, JoinWaitsForTheEnd) {
  // Static because a lambda that converts to a plain function pointer cannot capture locals.
  static std::atomic<bool> release{false};
  static std::atomic<bool> done{false};
  auto body = [](void*) -> uint32_t {
    while (!release) std::this_thread::sleep_for(1ms);
    done = true;
    return 0;
  };
  platform::Handle t = platform::threadCreate(body, nullptr);
  ASSERT_NE(t, nullptr);
  // Holds the body back for about 100 ms, so a join that returned without waiting would find done
  // still false.
  std::thread releaser([] {
    std::this_thread::sleep_for(100ms);
    release = true;
  });
  EXPECT_TRUE(platform::threadJoin(t));
  EXPECT_TRUE(done);
  releaser.join();
  platform::threadClose(t);
}

// Once closed, the handle can no longer be joined, so the count of open threads is the only sign
// that the body has ended. The flag is static, so the detached thread can still read it after the
// test returns.
TEST(Thread, ClosingARunningThreadDetachesItAndFreesTheSlotWhenItEnds) {
  static std::atomic<bool> release{false};
  unsigned before = platform::testing::openThreads();
  auto body = [](void*) -> uint32_t {
    while (!release) std::this_thread::sleep_for(1ms);
    return 0;
  };
  platform::Handle t = platform::threadCreate(body, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(platform::threadClose(t));
  EXPECT_FALSE(platform::threadJoin(t));
  release = true;
  // Polls up to 5000 times with 1 ms sleeps, so a slot that is never freed fails the check below
  // after some seconds instead of hanging.
  for (int i = 0; i < 5000 && platform::testing::openThreads() != before; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(platform::testing::openThreads(), before);
}

TEST(Thread, InjectedCreationFailure) {
  platform::testing::failThreadCreation(11);
  // probeBody would write through its null argument, so the injected failure must come before any
  // thread runs it.
  EXPECT_EQ(platform::threadCreate(probeBody, nullptr), nullptr);
  EXPECT_EQ(platform::lastError(), 11);
}

// Each reading is bracketed by two system clock readings, which exposes seconds and milliseconds
// taken at different moments. Around 5.9996 s, a mixed 6 s + 999 ms lies after the bracket and 5 s
// + 0 ms lies before it.
TEST(WallClock, MillisecondsOfOneReadingAgreeWithTheSystemClock) {
  for (int i = 0; i < 1000; ++i) {
    auto before = std::chrono::system_clock::now();
    platform::WallClockReading r = platform::wallClockNow();
    auto after = std::chrono::system_clock::now();
    ASSERT_LT(r.milliseconds, 1000);
    auto reading = std::chrono::system_clock::time_point(std::chrono::seconds(r.seconds) +
                                                         std::chrono::milliseconds(r.milliseconds));
    // The reading is truncated to the millisecond, so it may precede `before` by < 1 ms.
    ASSERT_GE(reading, std::chrono::floor<std::chrono::milliseconds>(before));
    ASSERT_LE(reading, after);
  }
}

TEST(WallClock, ManyThreadsReadAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Kept per thread, so only successive readings of the same thread are compared. A step back
      // of exactly 1000 ms passes; 1001 ms counts as bad.
      int64_t last = 0;
      for (int i = 0; i < 20000; ++i) {
        platform::WallClockReading r = platform::wallClockNow();
        int64_t ms = r.seconds * 1000 + r.milliseconds;
        if (r.milliseconds >= 1000 || ms + 1000 < last) ++bad;  // allow a small step back
        last = ms;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
}

TEST(CriticalSection, ExcludesConcurrentHolders) {
  PLATFORM_CRITICAL_SECTION cs;
  platform::criticalSectionInit(&cs);
  long counter = 0;  // plain: only touched inside the section
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        platform::criticalSectionEnter(&cs);
        ++counter;
        platform::criticalSectionLeave(&cs);
      }
    });
  for (auto& th : threads) th.join();
  // Deleted only after the joins, when no thread can still enter or leave the section.
  platform::criticalSectionDelete(&cs);
  // 4 threads times 20000 increments; an update lost to overlapping holders would leave the total
  // lower.
  EXPECT_EQ(counter, 80000);
}

}  // namespace

namespace {

// Keeps the thread alive while the test scans /proc, where a thread's entry disappears when it
// ends.
uint32_t idleBody(void*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

TEST(Thread, NameIsInPlaceWhenCreateReturns) {
  platform::Handle t = platform::threadCreate(idleBody, nullptr, "a-rather-long-thread-name");
  ASSERT_NE(t, nullptr);
  // Read through the kernel: the 15-character prefix.
  bool found = false;
  // The scan starts without any wait, so a name set only some time after creation could be missed.
  // An entry whose thread ends meanwhile fails to open or read and is skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == "a-rather-long-t") found = true;
  }
  EXPECT_TRUE(found);
  platform::threadJoin(t);
  platform::threadClose(t);
}

}  // namespace

namespace {

// A helper thread that leaves the cycle's placement moves off the cycle's CPU to the other
// CPUs the process had (read when the module was loaded), unless it was never pinned.
cpu_set_t leftCpus(const cpu_set_t* creatorCpus, bool keepInherited) {
  cpu_set_t result;
  // If the thread cannot be created the set stays empty, which matches none of the expected sets.
  CPU_ZERO(&result);
  // A creator of its own, so that the test's main thread keeps its CPUs.
  std::thread creator([&] {
    // Pid 0 means the calling thread, and a new thread inherits its creator's CPUs, so this must
    // come before threadCreate.
    if (creatorCpus) ::sched_setaffinity(0, sizeof *creatorCpus, creatorCpus);
    platform::testing::keepInheritedCpus(keepInherited);
    platform::Handle t = platform::threadCreate(
        [](void* out) -> uint32_t {
          platform::threadLeaveRealTime();
          ::sched_getaffinity(0, sizeof(cpu_set_t), static_cast<cpu_set_t*>(out));
          return 0;
        },
        &result);
    // The thread writes into result, so it has to finish before the handle is closed and result is
    // returned.
    platform::threadJoin(t);
    platform::threadClose(t);
    platform::testing::keepInheritedCpus(false);
  });
  creator.join();
  return result;
}

TEST(Thread, LeavingRealTimeMovesOffThePinnedCpuToTheProcesssOthers) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "the process may run on one CPU only";
  // Takes the lowest CPU allowed. With CPUs 2 and 3, pinned becomes 2, one is {2} and others is
  // {3}.
  int pinned = 0;
  while (!CPU_ISSET(pinned, &all)) ++pinned;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(pinned, &one);
  cpu_set_t others = all;
  CPU_CLR(pinned, &others);

  struct Case {
    const char* what;
    const cpu_set_t* creator;
    bool keep;
    const cpu_set_t* expected;
  } cases[] = {
      {"pinned by its creator: the process's other CPUs", &one, false, &others},
      {"never pinned: where it was", nullptr, false, &all},
      {"the move left out (the measurement's seam)", &one, true, &one},
  };
  for (const Case& c : cases) {
    cpu_set_t got = leftCpus(c.creator, c.keep);
    EXPECT_TRUE(CPU_EQUAL(&got, c.expected)) << c.what << ": " << CPU_COUNT(&got) << " CPUs";
  }
}

}  // namespace
