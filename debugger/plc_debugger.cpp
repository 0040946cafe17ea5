// Trace publishing: the debugger's start-up, per-cycle and shutdown hooks, the start-of-cycle
// application of saved forces and the hand-over of debug_buffer to the host. The per-cycle
// steps run on the cycle thread and never wait; GetDebugData/FreeDebugData run on host
// threads (protocol in plc_debugger.h).
#include "debugger/plc_debugger.h"

#include <atomic>

#include "platform/platform.h"
#include "runtime/cycle_code.h"
#include "runtime/gates.h"
#include "runtime/retain.h"
#include "runtime/runtime_testing.h"
#include "runtime/shared_word.h"

namespace {

// Owner of debug_buffer (TRACE_BUFFER_RELEASED / TRACE_BUFFER_PUBLISHED); changed only by
// AtomicCompareExchange, by the cycle (0 -> 1) and by host threads (1 -> 0).
int32_t buffer_state = TRACE_BUFFER_RELEASED;

}  // namespace

using debugger::buffer_cursor;
using runtime::loadWord;

void __init_debug(void) {
  buffer_cursor.store(debug_buffer, std::memory_order_relaxed);
  // Only 0 and 1 occur, so exchanging 1 for 0 leaves the buffer released either way.
  AtomicCompareExchange(&buffer_state, TRACE_BUFFER_PUBLISHED, TRACE_BUFFER_RELEASED);
  retain_offset = 0;
  debugger::clearFreshForces();
  retain::restoreRetainedValues();
  retain_offset = 0;
}

ORVANTE_CYCLE_CODE void debugger::applyForcesBeforeScan() {
  if (!savedForcesPending()) return;
  // The cycle is not inside the debug section here, so a taken gate means a host holds it.
  void* gate = loadWord(debug_sem);
  if (!platform::semaphoreTryWait(gate)) return;
  applySavedForces();
  platform::semaphoreRelease(gate);
}

ORVANTE_CYCLE_CODE void __publish_debug(void) {
  using runtime::testing::CycleStep;
  using runtime::testing::reachedStep;
  // Before the walk, so that the trace and the retain save see the forced values.
  debugger::reapplyFreshForces();
  retain_offset = 0;
  InValidateRetainBuffer();
  reachedStep(CycleStep::kSaveOpened);
  // One walk per cycle: the trace pass carries the retain writes, else a retain-only pass.
  if (TryEnterDebugSection()) {
    if (AtomicCompareExchange(&buffer_state, TRACE_BUFFER_RELEASED, TRACE_BUFFER_PUBLISHED) ==
        TRACE_BUFFER_RELEASED) {
      buffer_cursor.store(debug_buffer, std::memory_order_relaxed);
      debugger::tracePass(dbgvardsc, DEBUG_VARIABLE_COUNT);
      reachedStep(CycleStep::kPassed);
      InitiateDebugTransfer();
      reachedStep(CycleStep::kHostSignalled);
    } else {
      // The host still holds the previous buffer: it is not touched this cycle.
      debugger::retainPass(dbgvardsc, DEBUG_VARIABLE_COUNT);
      reachedStep(CycleStep::kPassed);
    }
    LeaveDebugSection();
  } else {
    debugger::retainPass(dbgvardsc, DEBUG_VARIABLE_COUNT);
    reachedStep(CycleStep::kPassed);
  }
  ValidateRetainBuffer();
  reachedStep(CycleStep::kSaveClosed);
}

void __cleanup_debug(void) {
  buffer_cursor.store(debug_buffer, std::memory_order_relaxed);
  InitiateDebugTransfer();
  CleanupRetain();
}

int GetDebugData(uint32_t* tick, uint32_t* size, void** buffer) {
  if (WaitDebugData(tick) != 0) return 1;
  *size = debugger::publishedSize();
  *buffer = debug_buffer;
  return 0;
}

int FreeDebugData(void) {
  return AtomicCompareExchange(&buffer_state, TRACE_BUFFER_PUBLISHED, TRACE_BUFFER_RELEASED);
}
