// An overrunning cycle seen from a host: the cycle thread is held up (a signal handler that
// sleeps on it, as a debugger or a page-fault storm would) across several expiries. Afterwards
// exactly one cycle follows at once and the regular period resumes, with no catch-up cycles.
// Threads: the test thread observes __tick; the handler runs on the module's cycle thread.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/kernel_timer.h"
#include "tests/support/module_loader.h"
#include "tests/support/runtime_api.h"

namespace orvante::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<int64_t> stallUntilNs{0};  // CLOCK_MONOTONIC, absolute
std::atomic<bool> stalling{false};      // set by the handler as it begins to hold the thread

void stallHandler(int) {
  stalling.store(true);
  timespec until{};
  int64_t ns = stallUntilNs.load();
  until.tv_sec = ns / 1000000000;
  until.tv_nsec = ns % 1000000000;
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// Ids of this process's threads that carry `name` (the module names its cycle thread).
std::vector<pid_t> threadsNamed(const std::string& name) {
  std::vector<pid_t> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string line;
      if (std::getline(comm, line) && line == name) ids.push_back(pid_t(std::stoi(e->d_name)));
    }
    ::closedir(d);
  }
  return ids;
}

int64_t monotonicNs(Clock::time_point t) {
  // steady_clock is CLOCK_MONOTONIC on Linux.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

class Overrun : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction action {};
    action.sa_handler = stallHandler;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  }
  void TearDown() override {
    api.stopPLC();  // before the module is unloaded, whatever the test did
    ::sigaction(SIGUSR1, &previous, nullptr);
  }
  struct sigaction previous {};
  ModuleLoader module;
  RuntimeApi api{module};
};

TEST_F(Overrun, OneImmediateCycleThenTheRegularPeriod) {
  // The grid comes from the kernel's schedule of the cycle timer. The cycle thread is held
  // from now until a quarter period after G + 4 periods, G the next grid point, so that the
  // expiries up to G + 4 periods pass meanwhile. Every reading of __tick is judged by the
  // time it was complete by: before the stall's end nothing ran; before G + 5 periods at most
  // the one immediate cycle; before G + 6 periods at most one more (catch-up cycles would
  // come at once). A late test thread only makes fewer readings conclusive. The one bound
  // that needs the threads on time: the immediate cycle shows before G + 5 periods, three
  // quarters of a period after the stall.
  constexpr auto kPeriod = 200ms;
  RuntimeApi::write(api.common_ticktime, uint64_t(200000000));
  ASSERT_TRUE(threadsNamed("plc-cycle").empty());
  ASSERT_EQ(api.startPLC(0, nullptr), 0);
  std::vector<pid_t> named = threadsNamed("plc-cycle");
  ASSERT_EQ(named.size(), 1u) << "the module runs one cycle thread";
  pid_t cycleThread = named[0];
  ASSERT_TRUE(api.waitForTickChange(api.currentTick(), kEventually)) << "the cycles run";

  std::optional<KernelSchedule> timer;
  for (int attempt = 0; attempt < 100; ++attempt) {
    timer = kernelTimerSchedule();
    if (!timer || timer->readTo - timer->readFrom < 1ms) break;  // else preempted: read again
  }
  ASSERT_TRUE(timer);
  ASSERT_EQ(timer->period, kPeriod);
  const Clock::time_point gEarliest = timer->readFrom + timer->next;
  const Clock::time_point gLatest = timer->readTo + timer->next;
  const Clock::time_point stallEnd = gLatest + 4 * kPeriod + kPeriod / 4;
  const Clock::time_point nextGrid = gEarliest + 5 * kPeriod;  // the first after the stall
  stalling = false;
  stallUntilNs = monotonicNs(stallEnd);
  ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), cycleThread, SIGUSR1), 0);
  ASSERT_TRUE(eventually([] { return stalling.load(); })) << "the signal never came";
  const uint32_t held = api.currentTick();

  bool sawImmediate = false;
  const Clock::time_point end = nextGrid + 2 * kPeriod + 10ms;
  while (Clock::now() < end) {
    const uint32_t ran = api.currentTick() - held;
    const Clock::time_point at = Clock::now();
    if (at < stallEnd) {
      EXPECT_EQ(ran, 0u) << "a cycle ran while the thread was held";
    } else if (at < nextGrid) {
      EXPECT_LE(ran, 1u) << "catch-up cycles ran after the overrun";
      if (ran == 1) sawImmediate = true;
    } else if (at < nextGrid + kPeriod) {
      EXPECT_LE(ran, 2u) << "a catch-up cycle ran before G + 6 periods";
    } else if (at < nextGrid + 2 * kPeriod) {
      EXPECT_LE(ran, 3u) << "a catch-up cycle ran before G + 7 periods";
    }
    std::this_thread::sleep_for(200us);
  }
  EXPECT_TRUE(sawImmediate) << "no cycle between the stall's end and the next grid point: "
                               "the pending expiry did not release one at once";
  EXPECT_TRUE(eventually([&] { return api.currentTick() - held >= 3; }))
      << "the regular period did not resume";
  api.stopPLC();
}

}  // namespace
}  // namespace orvante::test
