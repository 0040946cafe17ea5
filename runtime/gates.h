// Gates shared by the cycle and host threads (debug section, data-ready signal, Python lock,
// Python wake-up), the tracing switch, and the 32- and 64-bit compare-exchange helpers.
// The cycle thread only tries and releases gates; only host threads wait.
#pragma once

#include <cstdint>

#include "runtime/orvante_export.h"

// Tracing switch: non-zero means the cycle publishes when it can enter the debug section.
ORVANTE_EXPORT uint8_t __DEBUG;
// Binary semaphores (opaque platform handles), created by startPLC and closed by stopPLC.
ORVANTE_EXPORT void* debug_sem;
ORVANTE_EXPORT void* debug_wait_sem;
ORVANTE_EXPORT void* python_sem;
ORVANTE_EXPORT void* python_wait_sem;

ORVANTE_EXPORT int TryEnterDebugSection(void);
ORVANTE_EXPORT int LeaveDebugSection(void);
ORVANTE_EXPORT int InitiateDebugTransfer(void);
ORVANTE_EXPORT int WaitDebugData(uint32_t* out_tick);
ORVANTE_EXPORT int suspendDebug(int disable);
ORVANTE_EXPORT int resumeDebug(void);
ORVANTE_EXPORT int TryLockPython(void);
ORVANTE_EXPORT int LockPython(void);
ORVANTE_EXPORT int UnLockPython(void);
ORVANTE_EXPORT int WaitPythonCommands(void);
ORVANTE_EXPORT int UnBlockPythonCommands(void);
ORVANTE_EXPORT int32_t AtomicCompareExchange(int32_t* target, int32_t compared, int32_t exchange);
ORVANTE_EXPORT int64_t AtomicCompareExchange64(int64_t* target, int64_t compared, int64_t exchange);
