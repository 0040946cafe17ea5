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
#include <string>
#include <thread>
#include <vector>

#include "tests/support/module_loader.h"
#include "tests/support/runtime_api.h"

namespace orvante::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<int64_t> stallUntilNs{0};  // CLOCK_MONOTONIC, absolute

void stallHandler(int) {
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
  constexpr auto kPeriod = 200ms;
  RuntimeApi::write(api.common_ticktime, uint64_t(200000000));
  ASSERT_TRUE(threadsNamed("plc-cycle").empty());
  ASSERT_EQ(api.startPLC(0, nullptr), 0);
  std::vector<pid_t> named = threadsNamed("plc-cycle");
  ASSERT_EQ(named.size(), 1u) << "the module runs one cycle thread";
  pid_t cycleThread = named[0];

  // A cycle at grid point G; then hold the cycle thread until G + 4.25 periods, across the
  // expiries at G + 1, 2, 3 and 4 periods.
  uint32_t tick = api.currentTick();
  ASSERT_TRUE(api.waitForTickChange(tick, 5000ms));
  Clock::time_point grid = Clock::now();
  Clock::time_point stallEnd = grid + 4 * kPeriod + kPeriod / 4;
  stallUntilNs = monotonicNs(stallEnd);
  ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), cycleThread, SIGUSR1), 0);

  // Every change of __tick, with the value: a burst of catch-up cycles may pass between two
  // polls, but it shows in the cycle numbers.
  struct Change {
    Clock::time_point at;
    uint32_t tick;
  };
  std::vector<Change> changes;
  uint32_t held = api.currentTick();
  tick = held;
  while (Clock::now() < grid + 6 * kPeriod + kPeriod / 2) {
    uint32_t now = api.currentTick();
    if (now != tick) {
      changes.push_back({Clock::now(), now});
      tick = now;
    }
    std::this_thread::sleep_for(200us);
  }
  api.stopPLC();

  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  ASSERT_GE(changes.size(), 2u);
  // Nothing can run while the thread is held.
  EXPECT_GE(ms(changes[0].at - stallEnd), -1.0);
  // The pending expiry releases one cycle at once, 150 ms before the next grid point.
  EXPECT_EQ(changes[0].tick, held + 1) << "catch-up cycles ran after the overrun";
  EXPECT_LT(ms(changes[0].at - stallEnd), 75.0) << "the cycle after the overrun waited";
  // The next cycle is the grid point G + 5 periods, the one after G + 6 periods. `grid` was
  // observed up to a few ms after the true grid point, hence the allowance.
  EXPECT_EQ(changes[1].tick, held + 2);
  EXPECT_GE(ms(changes[1].at - grid), ms(5 * kPeriod) - 20.0) << "a catch-up cycle ran";
  if (changes.size() >= 3) {
    EXPECT_EQ(changes[2].tick, held + 3);
    EXPECT_GE(ms(changes[2].at - grid), ms(6 * kPeriod) - 20.0);
  }
  EXPECT_LE(changes.size(), 3u) << "one immediate cycle and the grid points +5 and +6 periods";
}

}  // namespace
}  // namespace orvante::test
