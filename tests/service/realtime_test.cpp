// --realtime and --cpu through the host: the cycle thread (and only it) runs on SCHED_FIFO at the
// priority and on the one CPU, the retain writer on the process's other CPUs, the memory is locked; where the right is missing, the host says
// so and exits non-zero without starting.
// Threads: the test thread; the host runs as a child process, inspected through /proc.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // GCC 12 and <regex> under the sanitizers
#include <gtest/gtest.h>

#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "service_process.h"
#include "service_test_support.h"

namespace orvante::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Whether this process may use SCHED_FIFO (tried in a child, so that the test keeps its own).
bool fifoPermitted() {
  const pid_t child = fork();
  if (child == 0) {
    sched_param p{};
    p.sched_priority = 1;
    _exit(sched_setscheduler(0, SCHED_FIFO, &p) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string firstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The kB of "VmLck:" in /proc/PID/status.
[[maybe_unused]] long lockedKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(RealTime, OnlyTheCycleThreadRunsOnFifoPinnedAndTheMemoryIsLocked) {
  if (!fifoPermitted()) GTEST_SKIP() << "SCHED_FIFO is not permitted here (see RealTime.RefusedWithoutTheRight)";
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  const auto dir = freshDirectory("realtime");
  ServiceProcess host(Launch{hostArgs(dir / "state", {"--realtime", "7", "--cpu", std::to_string(cpu)})});
  ASSERT_TRUE(host.waitErr("cycle thread on SCHED_FIFO priority 7, pinned to CPU " + std::to_string(cpu), 30s))
      << host.errText();
  ASSERT_TRUE(host.waitErr("^running", 30s)) << host.errText();

  int cycleThreads = 0, writerThreads = 0;
  cpu_set_t others = allowed;
  CPU_CLR(cpu, &others);
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(host.pid()) + "/task")) {
    const pid_t tid = std::stoi(task.path().filename());
    const int policy = sched_getscheduler(tid);
    if (policy < 0) continue;  // the thread ended meanwhile
    if (firstLine(task.path() / "comm") == "plc-cycle") {
      ++cycleThreads;
      sched_param p{};
      ASSERT_EQ(sched_getparam(tid, &p), 0);
      EXPECT_EQ(policy, SCHED_FIFO);
      EXPECT_EQ(p.sched_priority, 7);
      cpu_set_t set;
      ASSERT_EQ(sched_getaffinity(tid, sizeof set, &set), 0);
      EXPECT_EQ(CPU_COUNT(&set), 1);
      EXPECT_TRUE(CPU_ISSET(cpu, &set));
    } else {
      EXPECT_EQ(policy, SCHED_OTHER) << "thread " << firstLine(task.path() / "comm");
    }
    if (firstLine(task.path() / "comm") == "plc-retain" && CPU_COUNT(&others) > 0) {
      // Its disk work never runs beside the cycle on the cycle's CPU.
      // It moves as its first step, which it may not have taken yet.
      ++writerThreads;
      cpu_set_t set;
      const auto end = std::chrono::steady_clock::now() + 10s;
      do {
        ASSERT_EQ(sched_getaffinity(tid, sizeof set, &set), 0);
        if (CPU_EQUAL(&set, &others)) break;
        std::this_thread::sleep_for(1ms);
      } while (std::chrono::steady_clock::now() < end);
      EXPECT_TRUE(CPU_EQUAL(&set, &others)) << CPU_COUNT(&set) << " CPUs";
    }
  }
  EXPECT_EQ(cycleThreads, 1);
  if (CPU_COUNT(&others) > 0) {
    EXPECT_EQ(writerThreads, 1);
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their mlockall is a no-op
  EXPECT_GT(lockedKb(host.pid()), 0);
#endif
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(30s), 0) << host.errText();
}

// Without the right (an unprivileged user, RLIMIT_RTPRIO 0), the host refuses instead of running
// at the wrong priority. Run as "nobody" when the test is root; as itself when it has no right.
TEST(RealTime, RefusedWithoutTheRight) {
  const auto dir = freshDirectory("realtime-refused");
  Launch launch{hostArgs(dir / "state", {"--realtime", "7"})};
  if (fifoPermitted()) {
    const passwd* nobody = getuid() == 0 ? getpwnam("nobody") : nullptr;
    if (!nobody) GTEST_SKIP() << "SCHED_FIFO is permitted and there is no unprivileged user to run as";
    launch.user = nobody->pw_uid;
    fs::permissions(dir, fs::perms::all);  // the state directory must be the user's to create
  }
  ServiceProcess host(launch);
  EXPECT_EQ(host.waitExit(30s), 1) << host.errText();
  const std::string err = host.errText();
  EXPECT_TRUE(err.find("cannot run the cycle thread on SCHED_FIFO priority 7") != std::string::npos ||
              err.find("cannot lock the process's memory") != std::string::npos)
      << err;
  EXPECT_EQ(err.find("running"), std::string::npos) << err;
}

TEST(RealTime, ValuesOutsideTheMachineAreUsageErrors) {
  const auto dir = freshDirectory("realtime-usage");
  const std::vector<std::string> bad[] = {{"--realtime", "0"}, {"--realtime", "100"}, {"--cpu", "100000"}};
  for (const auto& args : bad) {
    ServiceProcess host(Launch{hostArgs(dir / "state", args)});
    EXPECT_EQ(host.waitExit(30s), 2) << args[0] << " " << args[1] << ": " << host.errText();
  }
}

}  // namespace
}  // namespace orvante::test
