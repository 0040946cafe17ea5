// Lifecycle and cycle of the runtime: start, stop, the cycle thread and its hooks, the clock
// and the timer arming, and the module-wide words the cycle owns.
// Threads: startPLC/stopPLC on the host's controlling thread; PlcLoop, PLC_timer_notify and
// __run on the cycle thread; PLC_GetTime and ForceSaveRetainReq from any thread.
#pragma once

#include <cstdint>

#include "iec/iec_types.h"
#include "runtime/orvante_export.h"

// Scratch record of one wall-clock reading (seconds, milliseconds, zone, DST flag). Each
// PLC_GetTime stores its reading here whole; a call that finds another call storing skips it,
// so the record never mixes two readings. Nothing in the module reads it.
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

// Host's controlling thread. Runs the start-up: locale, gates, timer, start-up chain, timer
// arming, cycle thread. 0 = running; 1 = not started, with the failure printed to stdout;
// whatever the failed attempt had created is released again, so a later startPLC works.
// Called while the runtime already runs, it changes nothing and returns 1.
ORVANTE_EXPORT int startPLC(int argc, char** argv);
// Host's controlling thread; blocks until the cycle thread has run its final cycle and ended.
// Then runs the shutdown chain and closes the gates. Without a running start (never started,
// failed start, already stopped) it does nothing and returns at once.
ORVANTE_EXPORT void stopPLC(void);
// Start-up chain, called by startPLC on the controlling thread before the cycle thread exists.
// 0 = success.
ORVANTE_EXPORT int __init(int argc, char** argv);
// Shutdown chain, called by stopPLC on the controlling thread after the cycle thread has ended.
ORVANTE_EXPORT void __cleanup(void);
// Body of the cycle thread: one cycle per timer expiry, then a final cycle with PLC_shutdown 1
// once the timer is closed. Returns 0.
ORVANTE_EXPORT uint32_t PlcLoop(void* unused);
// Cycle thread: stamps __CURRENT_TIME and runs the cycle. Never blocks.
ORVANTE_EXPORT void PLC_timer_notify(void);
// Cycle thread: advances __tick, then the Python retrieve, the saved forces of split cells
// (debugger::applyForcesBeforeScan), the program, the publishing hooks.
ORVANTE_EXPORT void __run(void);
// Any thread; never blocks. The wall clock with millisecond resolution: tv_nsec is always a
// multiple of 1 000 000. Seconds and milliseconds come from one reading.
ORVANTE_EXPORT void PLC_GetTime(IEC_TIME* now);
// Any thread; never blocks. Re-arms the cycle timer: first expiry after `next` ns in whole
// 100-ns steps (below one step: at once), then every `period` ns truncated to whole ms (at
// least 1 ms). On refusal prints "SetWaitableTimer failed (%d)\n" to stdout.
ORVANTE_EXPORT void PLC_SetTimer(int64_t next, uint64_t period);
// Any thread. The value of PLC_shutdown: 1 in the final cycle and after it, else 0.
ORVANTE_EXPORT int ForceSaveRetainReq(void);

namespace runtime {

// __tick, read race-free by any thread (the value may be one cycle old).
uint32_t currentTick();
// __CURRENT_TIME as one consistent pair (never seconds of one cycle with the milliseconds of
// another). Any thread; never blocks for long: retries while the cycle is stamping it.
IEC_TIME currentCycleTime();
// PLC_SetTimer that tells its caller whether the platform accepted the schedule (the failure
// message is printed either way). Any thread; never blocks.
bool armCycleTimer(int64_t next, uint64_t period);

}  // namespace runtime
