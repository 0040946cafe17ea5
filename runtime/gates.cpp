// The four gates, the tracing switch and the compare-exchange helpers.
// Threads: the cycle tries and releases (never waits, never takes a lock: each is one atomic
// operation on the gate, plus a wake-up system call when a host sleeps on it); host threads
// wait, suspend and resume; the stopping thread signals through InitiateDebugTransfer. The
// gate handles themselves are created and closed by the lifecycle (plc_main.cpp).
#include "runtime/gates.h"

#include <atomic>

#include "orvante/debug_wait.h"
#include "platform/platform.h"
#include "runtime/cycle_code.h"
#include "runtime/plc_main.h"
#include "runtime/shared_word.h"

uint8_t __DEBUG = 0;
void* debug_sem = nullptr;
void* debug_wait_sem = nullptr;
void* python_sem = nullptr;
void* python_wait_sem = nullptr;
PLATFORM_CRITICAL_SECTION Atomic64CS;

namespace {

// Cycle number of the last published trace buffer. Written by the cycle inside the debug
// section and by the stopping thread; read by the host after taking debug_wait_sem.
uint32_t debugTick = 0;

using runtime::loadWord;
using runtime::storeWord;

// Atomic64CS lives from load to unload, across any number of runs.
__attribute__((constructor)) void initAtomic64CS() { platform::criticalSectionInit(&Atomic64CS); }
__attribute__((destructor)) void deleteAtomic64CS() { platform::criticalSectionDelete(&Atomic64CS); }

int released(void* gate) { return platform::semaphoreRelease(gate) ? 1 : 0; }

// The cycle holds the debug section for its trace pass and the Python lock for its whole
// work, a few to some tens of microseconds. A host waiting for either watches the gate that
// long before it sleeps, so that the cycle's release seldom has a sleeper to wake: the wake-up
// is a system call, paid by the releasing thread.
constexpr uint32_t kCycleHoldNs = 50'000;

// A host that collects every trace buffer calls WaitDebugData shortly before the cycle is due
// to publish (host/trace/publication_pacer.h). It watches the data-ready gate this long before
// it sleeps, so that the cycle's signal finds a watcher, not a sleeper, and costs the cycle no
// system call; a host that calls at any other time sleeps after the watch.
constexpr uint32_t kPublicationWatchNs = ORVANTE_PUBLICATION_WATCH_NS;

}  // namespace

ORVANTE_CYCLE_CODE int TryEnterDebugSection(void) {
  void* gate = loadWord(debug_sem);
  if (!platform::semaphoreTryWait(gate)) return 0;
  if (loadWord(__DEBUG) != 0) return 1;
  platform::semaphoreRelease(gate);
  return 0;
}

ORVANTE_CYCLE_CODE int LeaveDebugSection(void) { return released(loadWord(debug_sem)); }

ORVANTE_CYCLE_CODE int InitiateDebugTransfer(void) {
  storeWord(debugTick, loadWord(__tick));
  return released(loadWord(debug_wait_sem));
}

int WaitDebugData(uint32_t* out_tick) {
  int result = platform::semaphoreWaitSpinning(loadWord(debug_wait_sem), kPublicationWatchNs);
  *out_tick = loadWord(debugTick);
  return result == platform::kWaitSignaled ? 0 : 1;
}

int suspendDebug(int disable) {
  void* gate = loadWord(debug_sem);
  // A failed wait (runtime not running) still sets the switch: it carries into the next run.
  platform::semaphoreWaitSpinning(gate, kCycleHoldNs);
  storeWord(__DEBUG, uint8_t(disable == 0 ? 1 : 0));
  if (disable != 0) platform::semaphoreRelease(gate);
  return 0;
}

int resumeDebug(void) {
  storeWord(__DEBUG, uint8_t(1));
  return released(loadWord(debug_sem));
}

int TryLockPython(void) { return platform::semaphoreTryWait(loadWord(python_sem)) ? 1 : 0; }
int LockPython(void) { return platform::semaphoreWaitSpinning(loadWord(python_sem), kCycleHoldNs); }
int UnLockPython(void) { return released(loadWord(python_sem)); }
int WaitPythonCommands(void) { return platform::semaphoreWait(loadWord(python_wait_sem)); }
int UnBlockPythonCommands(void) { return released(loadWord(python_wait_sem)); }

int32_t AtomicCompareExchange(int32_t* target, int32_t compared, int32_t exchange) {
  std::atomic_ref<int32_t>(*target).compare_exchange_strong(compared, exchange,
                                                            std::memory_order_seq_cst);
  return compared;  // on failure compare_exchange_strong stored the value it found
}

int64_t AtomicCompareExchange64(int64_t* target, int64_t compared, int64_t exchange) {
  if constexpr (std::atomic_ref<int64_t>::is_always_lock_free) {
    std::atomic_ref<int64_t>(*target).compare_exchange_strong(compared, exchange,
                                                              std::memory_order_seq_cst);
    return compared;
  } else {
    return runtime::compareExchange64Locked(target, compared, exchange);
  }
}

namespace runtime {
int64_t compareExchange64Locked(int64_t* target, int64_t compared, int64_t exchange) {
  platform::criticalSectionEnter(&Atomic64CS);
  // Atomic accesses inside the lock: lock-free readers may load the word at any time.
  std::atomic_ref<int64_t> word(*target);
  int64_t before = word.load(std::memory_order_relaxed);
  if (before == compared) word.store(exchange, std::memory_order_relaxed);
  platform::criticalSectionLeave(&Atomic64CS);
  return before;
}
}  // namespace runtime
