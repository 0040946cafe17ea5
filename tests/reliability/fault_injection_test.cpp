// Fault injection: every platform call that the start-up makes (each of the four semaphores,
// the timer, its arming, the thread) and the start-up chain failing, and file operations that
// fail during a save (a state directory that is read-only, full or removed). In every case the
// module keeps working (a later start runs, a running cycle goes on) and the last good retain
// data stays on disk, complete, and is what the next start restores.
// Threads: the test thread is the host's controlling thread; the read-only case runs the
// module in a forked child that has given up root (root ignores directory permissions).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "application/config0.h"
#include "debugger/plc_debugger.h"
#include "platform/testing.h"
#include "runtime/gates.h"
#include "runtime/log_rings.h"
#include "runtime/plc_main.h"
#include "runtime/runtime_testing.h"
#include "tests/reliability/reliability_support.h"

namespace reliability {
namespace {

using Values = std::array<uint8_t, 28>;
constexpr uint64_t kHourNs = 3600ull * 1000 * 1000 * 1000;

Values pattern(int seed) {
  Values v{};
  for (size_t i = 0; i < v.size(); ++i) v[i] = ((i + seed) % 3 == 0) ? 1 : 0;
  return v;
}

void forceRetained(const Values& v) {
  for (size_t i = 0; i < kRetained.size(); ++i) {
    BOOL b = v[i];
    RegisterDebugVariable(kRetained[i], &b);
  }
}

// The retained cells as they stand (read while no cycle runs).
Values retainedCells() {
  Values v{};
  for (size_t i = 0; i < kRetained.size(); ++i)
    v[i] = iec::load(static_cast<iec::PlainCell<BOOL>*>(dbgvardsc[kRetained[i]].cell)->value);
  return v;
}

bool waitForSave(const char* file, const Values& v, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (completeFile(file) == v) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool cyclesAdvance(uint32_t n, std::chrono::milliseconds limit) {
  const uint32_t from = runtime::currentTick();
  auto end = Clock::now() + limit;
  while (runtime::currentTick() - from < n) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class FaultInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    PLC_ID = kPlcId;
    ResetDebugVariables();
  }
  void TearDown() override {
    platform::testing::clearFailures();
    runtime::testing::failStartupChain(false);
    stopPLC();
    ResetDebugVariables();
    common_ticktime__ = 20'000'000;
    PLC_ID = nullptr;
  }

  // A run that saves `v` (forced into the retained cells) and stops; the stop's save is the
  // last good data. Forces are withdrawn afterwards, with no cycle running.
  void saveGoodData(const Values& v) {
    ASSERT_EQ(startPLC(0, nullptr), 0);
    forceRetained(v);
    ASSERT_TRUE(waitForSave("retain_buffer_file", v, 5s));
    stopPLC();
    ResetDebugVariables();
    ASSERT_EQ(completeFile("retain_buffer_file"), v);
  }

  // A start whose cycle waits an hour: the retained cells show what the start-up restored.
  void expectNextStartRestores(const Values& v) {
    const uint32_t warnings = GetLogCount(LOG_WARNING);
    common_ticktime__ = kHourNs;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_EQ(retainedCells(), v);
    EXPECT_EQ(GetLogCount(LOG_WARNING), warnings) << "the start-up fell back to defaults";
    PLC_SetTimer(0, 20'000'000);
    EXPECT_TRUE(cyclesAdvance(5, 5s)) << "the restarted runtime cycles";
    stopPLC();
    common_ticktime__ = 20'000'000;
  }

  StateDir dir;
};

// ---- start-up ------------------------------------------------------------------------------

struct StartupFault {
  const char* name;
  std::function<void()> inject;
  const char* message;  // printed on stdout ("%d" = the injected code 28), or ""
};

void PrintTo(const StartupFault& fault, std::ostream* os) { *os << fault.name; }

class StartupFaults : public FaultInjection, public ::testing::WithParamInterface<StartupFault> {};

TEST_P(StartupFaults, FailedStartLeavesTheRetainFilesAndALaterStartRestoresThem) {
  const Values good = pattern(1);
  saveGoodData(good);
  const auto current = retain_host::readFile("retain_buffer_file");
  const auto backup = retain_host::readFile("retain_buffer_file.bak");

  GetParam().inject();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(startPLC(0, nullptr), 1);
  std::string printed = ::testing::internal::GetCapturedStdout();
  platform::testing::clearFailures();
  runtime::testing::failStartupChain(false);
  std::string expected = GetParam().message;
  if (auto at = expected.find("%d"); at != std::string::npos) expected.replace(at, 2, "28");
  EXPECT_EQ(printed, expected);
  stopPLC();  // a failed start leaves nothing to stop

  EXPECT_EQ(retain_host::readFile("retain_buffer_file"), current);
  EXPECT_EQ(retain_host::readFile("retain_buffer_file.bak"), backup);
  expectNextStartRestores(good);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStartupCall, StartupFaults,
    ::testing::Values(
        StartupFault{"DebugSem", [] { platform::testing::failSemaphoreCreation(1, 28); },
                     "startPLC CreateSemaphore debug_sem error: %d\n"},
        StartupFault{"DebugWaitSem", [] { platform::testing::failSemaphoreCreation(2, 28); },
                     "startPLC CreateSemaphore debug_wait_sem error: %d\n"},
        StartupFault{"PythonSem", [] { platform::testing::failSemaphoreCreation(3, 28); },
                     "startPLC CreateSemaphore python_sem error: %d\n"},
        StartupFault{"PythonWaitSem", [] { platform::testing::failSemaphoreCreation(4, 28); },
                     "startPLC CreateSemaphore python_wait_sem error: %d\n"},
        StartupFault{"Timer", [] { platform::testing::failTimerCreation(28); },
                     "CreateWaitableTimer failed (%d)\n"},
        StartupFault{"TimerArming", [] { platform::testing::failTimerArming(28); },
                     "SetWaitableTimer failed (%d)\n"},
        StartupFault{"Thread", [] { platform::testing::failThreadCreation(28); },
                     "CreateThread failed (%d) for the retain writer\n"},
        StartupFault{"StartupChain", [] { runtime::testing::failStartupChain(true); }, ""}),
    [](const ::testing::TestParamInfo<StartupFault>& info) { return std::string(info.param.name); });

// ---- file operations during a save -----------------------------------------------------------

TEST_F(FaultInjection, FullStateDirectoryKeepsTheBackupAndTheCycle) {
  const Values good = pattern(1);
  saveGoodData(good);
  ASSERT_EQ(startPLC(0, nullptr), 0);
  ASSERT_TRUE(cyclesAdvance(3, 5s));

  // No byte more fits: every write of a save fails as on a full disk (EFBIG instead of
  // ENOSPC; the save sees a failed write either way).
  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  auto previousSignal = signal(SIGXFSZ, SIG_IGN);
  rlimit full = previous;
  full.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
  forceRetained(pattern(2));
  const bool cycled = cyclesAdvance(120, 10s);  // more than two seconds: two saves or more
  stopPLC();                                    // the stop's save fails as well
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previous), 0);
  signal(SIGXFSZ, previousSignal);
  ResetDebugVariables();

  EXPECT_TRUE(cycled) << "the cycle stopped while the disk was full";
  EXPECT_FALSE(completeFile("retain_buffer_file").has_value()) << "no save could complete";
  EXPECT_EQ(completeFile("retain_buffer_file.bak"), good);
  expectNextStartRestores(good);
}

TEST_F(FaultInjection, RemovedStateDirectoryLeavesTheCycleRunning) {
  const Values good = pattern(1);
  saveGoodData(good);
  const auto lastGood = retain_host::readFile("retain_buffer_file");
  ASSERT_EQ(startPLC(0, nullptr), 0);
  ASSERT_TRUE(cyclesAdvance(3, 5s));

  ::testing::internal::CaptureStderr();
  std::filesystem::remove_all(dir.path());
  forceRetained(pattern(2));
  const bool cycled = cyclesAdvance(120, 10s);
  stopPLC();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ResetDebugVariables();

  EXPECT_TRUE(cycled) << "the cycle stopped when its state directory went away";
  // The fixed line at each attempt (at least the first and the stop's), the cause once, and
  // the stop's own failure always.
  auto count = [&](const std::string& line) {
    size_t n = 0;
    for (size_t at = printed.find(line); at != std::string::npos; at = printed.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_GE(count("Failed to create retain file : retain_buffer_file\n"), 2u) << printed;
  EXPECT_EQ(count("Retain save failed: cannot create retain_buffer_file: No such file or directory (errno 2)\n"), 1u)
      << printed;
  EXPECT_EQ(count("Retain save at the stop failed: cannot create retain_buffer_file: No such file or directory "
                  "(errno 2); this stop's values are not saved\n"),
            1u)
      << printed;
  // The host puts its state directory back with its copy of the last good file.
  std::filesystem::create_directories(dir.path());
  std::filesystem::current_path(dir.path());
  ASSERT_TRUE(lastGood.has_value());
  retain_host::readFile("retain_buffer_file");  // nothing there yet
  {
    std::FILE* f = std::fopen("retain_buffer_file", "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(lastGood->data(), 1, lastGood->size(), f);
    std::fclose(f);
  }
  expectNextStartRestores(good);
}

// The read-only case in a child that runs without root. Exit codes tell what went wrong.
enum ChildResult { kChildOk = 0, kNoFirstSave = 10, kCycleStopped = 11, kStartFailed = 12, kSetupFailed = 13 };

int runReadOnlyChild(const Values& good, const Values& later) {
  if (setgid(65534) != 0 || setuid(65534) != 0) return kSetupFailed;
  PLC_ID = kPlcId;
  if (startPLC(0, nullptr) != 0) return kStartFailed;
  forceRetained(good);
  if (!waitForSave("retain_buffer_file", good, 5s)) return kNoFirstSave;
  if (chmod(".", 0555) != 0) return kSetupFailed;
  forceRetained(later);
  const bool cycled = cyclesAdvance(120, 10s);
  stopPLC();
  return cycled ? kChildOk : kCycleStopped;
}

TEST_F(FaultInjection, ReadOnlyStateDirectoryNeverOverwritesTheLastGoodFile) {
  const Values good = pattern(1);
  ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(runReadOnlyChild(good, pattern(2)));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), kChildOk);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

  // The current file is the last save made before the directory became read-only: no save
  // could rename it to the backup, so none may rewrite it in its place either.
  EXPECT_EQ(completeFile("retain_buffer_file"), good);
  expectNextStartRestores(good);
}

}  // namespace
}  // namespace reliability
