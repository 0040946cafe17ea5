// The runtime spine: start-up and stop, the cycle thread and the order of its hooks, the
// module clock and the cycle timer arming.
// Threads: startPLC/stopPLC/__init/__cleanup on the host's controlling thread (serialised by
// lifecycleMutex); PlcLoop, PLC_timer_notify and __run on the cycle thread, which alone writes
// __tick, __CURRENT_TIME and PLC_shutdown; PLC_GetTime, PLC_SetTimer, ForceSaveRetainReq and
// the runtime:: readers from any thread. startPLC starts, and stopPLC ends, the retain writer
// thread (runtime/retain_writer.cpp) that stores the cycle's saves on disk.
#include "runtime/plc_main.h"

#include <atomic>
#include <clocale>
#include <cstdio>
#include <mutex>

#include "application/config0.h"
#include "debugger/plc_debugger.h"
#include "platform/platform.h"
#include "python_bridge/py_ext.h"
#include "runtime/cycle_code.h"
#include "runtime/gates.h"
#include "runtime/retain.h"
#include "runtime/runtime_testing.h"
#include "runtime/shared_word.h"

char* PLC_ID = nullptr;
uint32_t __tick = 0;
IEC_TIME __CURRENT_TIME = {0, 0};
void* PLC_timer = nullptr;
void* PLC_thread = nullptr;
int32_t PLC_shutdown = 0;
PLC_TIMEB timetmp = {};

namespace {

using runtime::loadWord;
using runtime::storeWord;

// How far the start-up chain got: 1 once the Python bridge's start-up has been called.
// Controlling thread only.
int32_t init_level = 0;

// Serialises startPLC and stopPLC; `running` is true between a successful start and its stop.
std::mutex lifecycleMutex;
bool running = false;

// Seqlock of __CURRENT_TIME: odd while the cycle thread is stamping it. Lets readers on
// other threads take the two halves of one stamp.
std::atomic<uint32_t> cycleTimeSequence{0};

// Taken while one PLC_GetTime stores its reading into timetmp.
std::atomic_flag timetmpBusy = ATOMIC_FLAG_INIT;

std::atomic<runtime::testing::CycleProbe> cycleProbe{nullptr};
std::atomic<void*> cycleProbeContext{nullptr};
std::atomic<runtime::testing::CycleStartProbe> cycleStartProbe{nullptr};
std::atomic<runtime::testing::StepProbe> stepProbe{nullptr};
std::atomic<void*> cycleStartProbeContext{nullptr};
std::atomic<bool> startupChainFails{false};

struct GateSpec {
  void** handle;
  unsigned initial;
  const char* failure;
};

// Creation order of start-up step 2; stopPLC closes them in its own order.
const GateSpec kGates[] = {
    {&debug_sem, 1, "startPLC CreateSemaphore debug_sem error: %d\n"},
    {&debug_wait_sem, 0, "startPLC CreateSemaphore debug_wait_sem error: %d\n"},
    {&python_sem, 1, "startPLC CreateSemaphore python_sem error: %d\n"},
    {&python_wait_sem, 0, "startPLC CreateSemaphore python_wait_sem error: %d\n"},
};

void report(const char* format, int code) {
  std::printf(format, code);
  std::fflush(stdout);
}

void closeGate(void** handle) {
  void* gate = loadWord(*handle);
  storeWord(*handle, static_cast<void*>(nullptr));
  platform::semaphoreClose(gate);
}

void closeTimer() {
  void* timer = loadWord(PLC_timer);
  storeWord(PLC_timer, static_cast<void*>(nullptr));
  platform::timerClose(timer);
}

// Gates in the order of stop step 4. A failed start goes through here too (closing what it
// had not yet created is a no-op on null handles).
void closeGates() {
  closeGate(&debug_wait_sem);
  closeGate(&debug_sem);
  closeGate(&python_wait_sem);
  closeGate(&python_sem);
}

}  // namespace

namespace runtime {

uint32_t currentTick() { return loadWord(__tick); }

IEC_TIME currentCycleTime() {
  for (;;) {
    // The halves are loaded with acquire, so the second load of the sequence cannot move
    // before them: a half from a stamp in progress shows as a changed sequence.
    uint32_t before = cycleTimeSequence.load(std::memory_order_acquire);
    IEC_TIME t{loadWord(__CURRENT_TIME.tv_sec), loadWord(__CURRENT_TIME.tv_nsec)};
    if ((before & 1u) == 0 && cycleTimeSequence.load(std::memory_order_relaxed) == before)
      return t;
  }
}

bool armCycleTimer(int64_t next, uint64_t period) {
  // Truncation toward zero: below one 100-ns step (zero and negative included) is "at once".
  int64_t due = next / 100;
  uint64_t periodMs = period / 1000000u;
  if (periodMs == 0) periodMs = 1;
  if (platform::timerArm(loadWord(PLC_timer), due, periodMs)) return true;
  report("SetWaitableTimer failed (%d)\n", platform::lastError());
  return false;
}

namespace testing {
void setCycleProbe(CycleProbe probe, void* context) {
  cycleProbe.store(nullptr);
  cycleProbeContext.store(context);
  cycleProbe.store(probe);
}
void setCycleStartProbe(CycleStartProbe probe, void* context) {
  cycleStartProbe.store(nullptr);
  cycleStartProbeContext.store(context);
  cycleStartProbe.store(probe);
}
void setStepProbe(StepProbe probe) { stepProbe.store(probe, std::memory_order_release); }
void reachedStep(CycleStep step) {
  if (auto probe = stepProbe.load(std::memory_order_acquire)) probe(step);
}
void failStartupChain(bool fail) { startupChainFails.store(fail); }
}  // namespace testing

}  // namespace runtime

int startPLC(int argc, char** argv) {
  std::lock_guard<std::mutex> lock(lifecycleMutex);
  if (running) return 1;

  std::setlocale(LC_NUMERIC, "C");

  for (const GateSpec& gate : kGates) {
    void* handle = platform::semaphoreCreate(gate.initial);
    if (handle == nullptr) {
      report(gate.failure, platform::lastError());
      closeGates();
      return 1;
    }
    storeWord(*gate.handle, handle);
  }

  platform::requestTimerResolution();

  void* timer = platform::timerCreate();
  if (timer == nullptr) {
    report("CreateWaitableTimer failed (%d)\n", platform::lastError());
    closeGates();
    return 1;
  }
  storeWord(PLC_timer, timer);

  // From here on a failure undoes the start-up chain with the shutdown chain, so that what the
  // hooks set up (the retain start-up's allocation) is not left behind.
  if (__init(argc, argv) != 0) {
    __cleanup();
    closeTimer();
    closeGates();
    return 1;
  }

  uint64_t period = loadWord(common_ticktime__);
  if (!runtime::armCycleTimer(int64_t(period), period)) {
    __cleanup();
    closeTimer();
    closeGates();
    return 1;
  }

  // The writer that stores the cycle's retain saves on disk, so that their syncs never hold
  // up a cycle. It exists before the first cycle can hand it a save.
  if (!retain::startSaveWriter()) {
    report("CreateThread failed (%d) for the retain writer\n", platform::lastError());
    __cleanup();
    closeTimer();
    closeGates();
    return 1;
  }

  void* thread = platform::threadCreate(PlcLoop, nullptr, "plc-cycle");
  if (thread == nullptr) {
    report("CreateThread failed (%d) for the cycle thread\n", platform::lastError());
    retain::stopSaveWriter();
    __cleanup();
    closeTimer();
    closeGates();
    return 1;
  }
  storeWord(PLC_thread, thread);
  running = true;
  return 0;
}

void stopPLC(void) {
  std::lock_guard<std::mutex> lock(lifecycleMutex);
  if (!running) return;

  closeTimer();  // the cycle thread's wait fails; it runs the final cycle and ends
  void* thread = loadWord(PLC_thread);
  platform::threadJoin(thread);
  // No cycle can run any more: forces reach their cells at once from here on.
  debugger::endCycles();
  // The final cycle has handed over the stop's save: stored and synced before stopPLC returns.
  retain::stopSaveWriter();
  __cleanup();
  closeGates();
  storeWord(PLC_thread, static_cast<void*>(nullptr));
  platform::threadClose(thread);
  running = false;
}

int __init(int argc, char** argv) {
  // From here until the stop's join (or a failed start's __cleanup) a cycle can run: split
  // cells are the cycle's to write, from the initial values on.
  debugger::beginCycles();
  init_level = 0;
  if (loadWord(common_ticktime__) == 0) storeWord(common_ticktime__, uint64_t(1000000));
  config_init__();
  __init_debug();
  init_level = 1;
  int result = __init_py_ext(argc, argv);
  if (startupChainFails.load()) return 1;
  return result;
}

void __cleanup(void) {
  debugger::endCycles();
  if (init_level > 0) __cleanup_py_ext();
  __cleanup_debug();
}

uint32_t PlcLoop(void*) {
  storeWord(PLC_shutdown, int32_t(0));
  for (;;) {
    if (platform::timerWait(loadWord(PLC_timer)) != platform::kWaitSignaled)
      storeWord(PLC_shutdown, int32_t(1));
    if (auto probe = cycleStartProbe.load(std::memory_order_acquire))
      probe(cycleStartProbeContext.load(std::memory_order_relaxed));
    PLC_timer_notify();
    if (loadWord(PLC_shutdown) != 0) return 0;
  }
}

ORVANTE_CYCLE_CODE void PLC_timer_notify(void) {
  // The cycle's code is cold after 20 ms elsewhere: its lines are asked for together first,
  // so that the misses overlap instead of following one another through the scan.
  runtime::warmCycleCode();
  // Odd while stamping. PLC_GetTime stores the halves with release, which orders this
  // increment before them.
  cycleTimeSequence.fetch_add(1, std::memory_order_relaxed);
  PLC_GetTime(&__CURRENT_TIME);
  cycleTimeSequence.fetch_add(1, std::memory_order_release);
  runtime::testing::reachedStep(runtime::testing::CycleStep::kStamped);
  __run();
}

ORVANTE_CYCLE_CODE void __run(void) {
  uint32_t tick = loadWord(__tick) + 1u;
  uint32_t modulus = loadWord(greatest_tick_count__);
  if (modulus != 0) tick %= modulus;
  storeWord(__tick, tick);

  using runtime::testing::CycleStep;
  using runtime::testing::reachedStep;
  __retrieve_py_ext();
  reachedStep(CycleStep::kRetrieved);
  // Forces of split cells made before this cycle: in their cells before the scan reads them.
  debugger::applyForcesBeforeScan();
  reachedStep(CycleStep::kForcesApplied);
  config_run__(tick);
  reachedStep(CycleStep::kScanned);
  __publish_debug();
  __publish_py_ext();
  reachedStep(CycleStep::kPublished);

  if (auto probe = cycleProbe.load(std::memory_order_acquire))
    probe(tick, cycleProbeContext.load(std::memory_order_relaxed));
}

ORVANTE_CYCLE_CODE void PLC_GetTime(IEC_TIME* now) {
  platform::WallClockReading reading = platform::wallClockNow();
  if (!timetmpBusy.test_and_set(std::memory_order_acquire)) {
    storeWord(timetmp.time, int32_t(reading.seconds));
    storeWord(timetmp.millitm, reading.milliseconds);
    storeWord(timetmp.timezone, reading.zoneMinutesWest);
    storeWord(timetmp.dstflag, reading.daylightSaving);
    timetmpBusy.clear(std::memory_order_release);
  }
  storeWord(now->tv_sec, int32_t(reading.seconds));
  storeWord(now->tv_nsec, int32_t(reading.milliseconds) * 1000000);
}

void PLC_SetTimer(int64_t next, uint64_t period) { runtime::armCycleTimer(next, period); }

int ForceSaveRetainReq(void) { return loadWord(PLC_shutdown); }
