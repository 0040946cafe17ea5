// Lifecycle and cycle of the runtime: start, stop, the cycle thread and its hooks, the clock
// and the timer arming, and the module-wide words the cycle owns.
// Threads: startPLC/stopPLC on the host's controlling thread; PlcLoop, PLC_timer_notify and
// __run on the cycle thread; PLC_GetTime and ForceSaveRetainReq from any thread.
#pragma once

#include <cstdint>

#include "iec/iec_types.h"
#include "runtime/orvante_export.h"

// Scratch record of one wall-clock reading (seconds, milliseconds, zone, DST flag).
struct PLC_TIMEB {
  int32_t time;
  uint16_t millitm;
  int16_t timezone;
  int16_t dstflag;
};

// Written by the host before startPLC: the program's identity as hexadecimal text, or null.
ORVANTE_EXPORT char* PLC_ID;
// Cycle number: 0 at load, 1 in the first cycle; written only by the cycle thread.
ORVANTE_EXPORT uint32_t __tick;
// Wall-clock time taken at the start of the current cycle; written only by the cycle thread.
ORVANTE_EXPORT IEC_TIME __CURRENT_TIME;
// Platform handles of the cycle timer and thread (opaque to hosts).
ORVANTE_EXPORT void* PLC_timer;
ORVANTE_EXPORT void* PLC_thread;
// 1 from the cycle thread's failed timer wait (a stop request) on; 0 while running normally.
ORVANTE_EXPORT int32_t PLC_shutdown;
ORVANTE_EXPORT PLC_TIMEB timetmp;

ORVANTE_EXPORT int startPLC(int argc, char** argv);
ORVANTE_EXPORT void stopPLC(void);
ORVANTE_EXPORT int __init(int argc, char** argv);
ORVANTE_EXPORT void __cleanup(void);
ORVANTE_EXPORT uint32_t PlcLoop(void* unused);
ORVANTE_EXPORT void PLC_timer_notify(void);
ORVANTE_EXPORT void __run(void);
ORVANTE_EXPORT void PLC_GetTime(IEC_TIME* now);
ORVANTE_EXPORT void PLC_SetTimer(int64_t next, uint64_t period);
ORVANTE_EXPORT int ForceSaveRetainReq(void);
