// Gates shared by the cycle and host threads (debug section, data-ready signal, Python lock,
// Python wake-up), the tracing switch, and the 32- and 64-bit compare-exchange helpers.
// The cycle thread only tries and releases gates; only host threads wait.
#pragma once

#include <cstdint>

#include "platform/critical_section.h"
#include "runtime/orvante_export.h"

// Tracing switch: non-zero means the cycle publishes when it can enter the debug section.
ORVANTE_EXPORT uint8_t __DEBUG;
// Binary semaphores (opaque platform handles), created by startPLC and closed by stopPLC.
ORVANTE_EXPORT void* debug_sem;
ORVANTE_EXPORT void* debug_wait_sem;
ORVANTE_EXPORT void* python_sem;
ORVANTE_EXPORT void* python_wait_sem;
// The lock of the 64-bit compare-exchange on ports without a native 64-bit compare-exchange.
// Initialised when the module is loaded, deleted when it is unloaded. This port has the native
// instruction, so AtomicCompareExchange64 does not take it; writers and readers of the words
// handed to the helper must then access them atomically (std::atomic_ref 64-bit loads).
ORVANTE_EXPORT PLATFORM_CRITICAL_SECTION Atomic64CS;

// Release results below: non-zero when the gate was released, 0 when it was already open or
// is closed. Before the first startPLC and after stopPLC every gate is closed: waits return
// failure at once, tries take nothing, releases return 0.

// Cycle; never blocks. 1 = the caller holds the debug section (tracing is on) and must call
// LeaveDebugSection; 0 = not entered (section held by a host, tracing off, or gate closed).
ORVANTE_EXPORT int TryEnterDebugSection(void);
// Cycle, after a successful TryEnterDebugSection; never blocks. Release result.
ORVANTE_EXPORT int LeaveDebugSection(void);
// Cycle (inside the section) and the stopping thread; never blocks. Records the cycle number
// of the buffer and signals the host. Release result (0 when the host has not yet taken the
// previous signal: it wakes once and sees the newer cycle number).
ORVANTE_EXPORT int InitiateDebugTransfer(void);
// Host; blocks without time limit. Stores the cycle number of the last publication into
// *out_tick whatever the outcome. 0 = a buffer is ready, 1 = the wait failed (gate closed).
ORVANTE_EXPORT int WaitDebugData(uint32_t* out_tick);
// Host; blocks without time limit until the cycle is out of the debug section. disable 0:
// tracing on and the caller keeps the section until resumeDebug; otherwise tracing off and the
// section is given back at once. Always 0.
ORVANTE_EXPORT int suspendDebug(int disable);
// Host; never blocks. Tracing on, section released. Release result.
ORVANTE_EXPORT int resumeDebug(void);
// Cycle (once per cycle); never blocks. 1 = the Python lock is taken, 0 = not taken.
ORVANTE_EXPORT int TryLockPython(void);
// Host's Python thread; blocks without time limit. 0 = lock taken, other = the wait failed.
ORVANTE_EXPORT int LockPython(void);
// Cycle and host's Python thread; never blocks. Release result.
ORVANTE_EXPORT int UnLockPython(void);
// Host's Python thread; blocks without time limit. 0 = woken, other = the wait failed.
ORVANTE_EXPORT int WaitPythonCommands(void);
// Cycle and the stopping thread; never blocks. Release result.
ORVANTE_EXPORT int UnBlockPythonCommands(void);
// Any thread; lock-free. Stores `exchange` when *target equals `compared`; returns the value
// *target held before (== compared exactly when the exchange happened).
ORVANTE_EXPORT int32_t AtomicCompareExchange(int32_t* target, int32_t compared, int32_t exchange);
// Any thread; lock-free on this port. The same on a 64-bit word, comparing all 64 bits.
ORVANTE_EXPORT int64_t AtomicCompareExchange64(int64_t* target, int64_t compared, int64_t exchange);

namespace runtime {
// The compare-exchange of AtomicCompareExchange64 built on Atomic64CS, for ports without a
// native 64-bit instruction. Same contract; the word's readers need no lock but must load it
// atomically.
int64_t compareExchange64Locked(int64_t* target, int64_t compared, int64_t exchange);
}  // namespace runtime
