// Start-up failures of startPLC: each platform failure prints its message with the error
// code to stdout and makes startPLC return 1; what the attempt created is released again and
// a later start works. Failures are injected through the platform's test seams.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/testing.h"
#include "runtime/gates.h"
#include "runtime/plc_main.h"
#include "runtime/runtime_testing.h"
#include "runtime/shared_word.h"

namespace {

using platform::testing::openSemaphores;
using platform::testing::openThreads;
using platform::testing::openTimers;

// Each test injects one failure through a platform seam, starts the runtime and checks the printed
// text, the result and the resource counts. SetUp's counts are the baseline for the leak check, so
// objects the process already holds don't matter.
class StartupFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    semaphores = openSemaphores();
    timers = openTimers();
    threads = openThreads();
  }
  void TearDown() override {
    // Injections are disarmed before anything else, so one that a test left unused can't reach the
    // next test. stopPLC can run unconditionally because it does nothing after a failed start.
    platform::testing::clearFailures();
    runtime::testing::failStartupChain(false);
    stopPLC();
  }

  // Runs startPLC and returns what it printed.
  std::string start(int* result) {
    ::testing::internal::CaptureStdout();
    *result = startPLC(0, nullptr);
    // This also ends the capture. gtest allows one stdout capture at a time, so a test that
    // captures by itself must do so outside this helper.
    return ::testing::internal::GetCapturedStdout();
  }

  void expectNothingLeftBehind() {
    EXPECT_EQ(openSemaphores(), semaphores);
    EXPECT_EQ(openTimers(), timers);
    EXPECT_EQ(openThreads(), threads);
    EXPECT_EQ(runtime::loadWord(PLC_timer), nullptr);
    EXPECT_EQ(runtime::loadWord(PLC_thread), nullptr);
    // The gate pointers must be null again as well as released, or a later call could use a dead
    // handle.
    for (void* gate : {debug_sem, debug_wait_sem, python_sem, python_wait_sem})
      EXPECT_EQ(gate, nullptr);
  }

  void expectALaterStartWorks() {
    int result = -1;
    EXPECT_EQ(start(&result), "");
    EXPECT_EQ(result, 0);
    uint32_t tick = runtime::currentTick();
    // A first delay of 0 asks for a cycle at once. The period is one hour, so it can't supply the
    // tick awaited below, which gets 5000 sleeps of 1 ms, about five seconds.
    PLC_SetTimer(0, 3600ull * 1000000000);
    for (int i = 0; i < 5000 && runtime::currentTick() == tick; ++i) usleep(1000);
    EXPECT_NE(runtime::currentTick(), tick) << "the restarted runtime cycles";
    stopPLC();
  }

  unsigned semaphores = 0, timers = 0, threads = 0;
};

// The message doubles as the snprintf format, so it must keep exactly one %d for the code.
struct SemaphoreCase {
  unsigned nth;
  const char* message;
};

TEST_F(StartupFailure, EachSemaphoreCreationFailurePrintsItsGate) {
  const SemaphoreCase cases[] = {
      {1, "startPLC CreateSemaphore debug_sem error: %d\n"},
      {2, "startPLC CreateSemaphore debug_wait_sem error: %d\n"},
      {3, "startPLC CreateSemaphore python_sem error: %d\n"},
      {4, "startPLC CreateSemaphore python_wait_sem error: %d\n"},
  };
  // The code grows with each case, 12 to 15, so a code left from an earlier round would show. For
  // nth = 3 the text must end in "python_sem error: 14", and the two semaphores created before it
  // must be gone.
  int code = 12;
  for (const SemaphoreCase& c : cases) {
    SCOPED_TRACE(c.nth);
    platform::testing::failSemaphoreCreation(c.nth, code);
    int result = -1;
    std::string printed = start(&result);
    char expected[128];
    std::snprintf(expected, sizeof expected, c.message, code);
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(result, 1);
    expectNothingLeftBehind();
    ++code;
  }
  expectALaterStartWorks();
}

TEST_F(StartupFailure, NegativeErrorCodesPrintSigned) {
  platform::testing::failSemaphoreCreation(1, -5);
  int result = -1;
  // Printed as unsigned, a 32-bit -5 would read 4294967291.
  EXPECT_EQ(start(&result), "startPLC CreateSemaphore debug_sem error: -5\n");
  EXPECT_EQ(result, 1);
}

TEST_F(StartupFailure, TimerCreationFailure) {
  platform::testing::failTimerCreation(24);
  int result = -1;
  EXPECT_EQ(start(&result), "CreateWaitableTimer failed (24)\n");
  EXPECT_EQ(result, 1);
  expectNothingLeftBehind();
  expectALaterStartWorks();
}

TEST_F(StartupFailure, TimerArmingFailureAtStartFailsTheStart) {
  // A start whose cycle could never run is reported as failed rather than as running.
  platform::testing::failTimerArming(22);
  int result = -1;
  EXPECT_EQ(start(&result), "SetWaitableTimer failed (22)\n");
  EXPECT_EQ(result, 1);
  // Arming needs an existing timer, so unlike a creation failure this path has a live timer to
  // release.
  expectNothingLeftBehind();
  expectALaterStartWorks();
}

TEST_F(StartupFailure, ThreadCreationFailureFailsTheStart) {
  platform::testing::failThreadCreation(11);
  int result = -1;
  EXPECT_EQ(start(&result), "CreateThread failed (11) for the retain writer\n");
  EXPECT_EQ(result, 1);
  expectNothingLeftBehind();
  expectALaterStartWorks();
}

TEST_F(StartupFailure, StartupChainFailurePrintsNothingAndReturnsOne) {
  runtime::testing::failStartupChain(true);
  int result = -1;
  EXPECT_EQ(start(&result), "");
  EXPECT_EQ(result, 1);
  expectNothingLeftBehind();
  // This seam is a switch that stays on until cleared, so the later start would fail too without
  // this line.
  runtime::testing::failStartupChain(false);
  expectALaterStartWorks();
}

TEST_F(StartupFailure, StopAfterAFailedStartDoesNothing) {
  platform::testing::failTimerCreation(24);
  int result = -1;
  start(&result);
  ASSERT_EQ(result, 1);
  // Read after the failed start, so that only a cycle run by stopPLC could change it.
  uint32_t tick = runtime::currentTick();
  stopPLC();
  EXPECT_EQ(runtime::currentTick(), tick) << "no final cycle without a cycle thread";
  expectNothingLeftBehind();
}

TEST_F(StartupFailure, ArmingFailureWhileRunningIsPrintedAndChangesNothing) {
  int result = -1;
  ASSERT_EQ(start(&result), "");
  ASSERT_EQ(result, 0);
  platform::testing::failTimerArming(22);
  ::testing::internal::CaptureStdout();
  PLC_SetTimer(0, 1000000);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "SetWaitableTimer failed (22)\n");
  uint64_t period = 0, next = 0;
  ASSERT_TRUE(platform::testing::timerSchedule(runtime::loadWord(PLC_timer), &period, &next));
  // The rejected call asked for 1 ms; 20000000 ns is the 20 ms period armed by the start.
  EXPECT_EQ(period, 20000000u) << "the previous schedule stays";
}

TEST_F(StartupFailure, SetTimerAfterStopPrintsTheFailure) {
  ::testing::internal::CaptureStdout();
  PLC_SetTimer(0, 20000000);
  std::string printed = ::testing::internal::GetCapturedStdout();
  // Nothing is injected here, so the error code is left open. rfind with position 0 matches only
  // at the beginning and returns 0 for a matching prefix.
  EXPECT_EQ(printed.rfind("SetWaitableTimer failed (", 0), 0u) << printed;
}

}  // namespace
