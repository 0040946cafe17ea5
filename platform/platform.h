// The operating-system services the runtime stands on: binary semaphores, the periodic cycle
// timer, threads, the wall clock, a critical section and the error code of the last failure.
// Threads: every function may be called from any thread; each states what it blocks on.
// This header includes no system header: the runtime sees only opaque handles.
#pragma once

#include <cstdint>

#include "platform/critical_section.h"

namespace platform {

// An opaque handle. Null is never a valid handle; every operation on null, on a closed handle
// or on a handle of another kind fails at once and changes nothing.
using Handle = void*;

// Results of the two blocking waits.
constexpr int kWaitSignaled = 0;  // the semaphore was taken / the timer expired
constexpr int kWaitFailed = -1;   // closed (before or during the wait) or not a valid handle

// Error code of the last failed create/arm/close on the calling thread (errno values).
int lastError();

// ---- binary semaphore -------------------------------------------------------------------
// A count of 0 or 1. Taking sets it to 0, releasing to 1; a release at 1 is lost and fails.
// Closing wakes every blocked waiter; a waiter then takes a count that a release made before
// the close (so a signal given just before a close still reaches the thread it woke) and fails
// otherwise. Any wait, try or release that starts after the close fails at once. The storage
// of a semaphore is never freed and never reused while a thread still waits on it, and a stale
// handle never reaches a later semaphore. Try and release never take a lock.

// Creates a semaphore with count `initial` (0 or 1); null on failure (see lastError()).
Handle semaphoreCreate(unsigned initial);
// Blocks without time limit until the count is 1 and takes it. kWaitSignaled or kWaitFailed.
int semaphoreWait(Handle sem);
// The same wait for a semaphore used as a lock that its holder gives back within microseconds:
// watches the count for up to `spinNs` nanoseconds before it sleeps, so that the holder's
// release rarely finds a sleeper to wake (a system call on the releasing thread). A port
// without a cheap way to do so may wait at once.
int semaphoreWaitSpinning(Handle sem, uint32_t spinNs);
// Takes the count if it is 1; never blocks. True when taken.
bool semaphoreTryWait(Handle sem);
// Sets the count to 1; never blocks. False when it was already 1 or the semaphore is closed.
bool semaphoreRelease(Handle sem);
// Closes the semaphore (see above). False when the handle was not open.
bool semaphoreClose(Handle sem);

// ---- periodic timer ---------------------------------------------------------------------
// Runs on the monotonic clock. Auto-reset with at most one pending expiry: expiries that fall
// while one is already pending are not counted, so after an overrun exactly one wait returns
// at once and the next one waits for the regular grid. Re-arming replaces the schedule, also
// for a thread that is waiting at that moment. Closing makes the pending or next wait fail
// at once; the storage is released when the last waiter has left.

// Creates an unarmed timer; null on failure (see lastError()).
Handle timerCreate();
// First expiry `dueIn100ns` steps of 100 ns from now (zero or negative: at once), then every
// `periodMs` milliseconds (0 is taken as 1). False on failure (see lastError()).
bool timerArm(Handle timer, int64_t dueIn100ns, uint64_t periodMs);
// Blocks without time limit for the next expiry. kWaitSignaled or kWaitFailed.
int timerWait(Handle timer);
// Closes the timer (see above). False when the handle was not open.
bool timerClose(Handle timer);

// Asks for 1 ms timer accuracy. The monotonic high-resolution timers already give it, so this
// only exists to keep the start-up sequence the same on every port; it is never withdrawn.
void requestTimerResolution();

// ---- threads ----------------------------------------------------------------------------
using ThreadBody = uint32_t (*)(void* arg);
// Starts `body(arg)` on a new thread at once. Threads created here run with the smallest
// timer slack, so their timer wake-ups are not deferred to batch them with others. `name`
// (up to 15 characters; null for none) is shown by debuggers and in /proc.
// Null on failure (see lastError()).
Handle threadCreate(ThreadBody body, void* arg, const char* name = nullptr);
// Blocks until the thread has ended (at once if it has already been joined). False for a
// handle that is not open, or while another thread is joining it.
bool threadJoin(Handle thread);
// Releases the handle; a thread still running is detached and keeps running.
bool threadClose(Handle thread);
// Called by a helper thread of the module on itself: when it inherited a real-time scheduling
// class from the thread that created it (a host that placed the cycle thread by placing its
// own thread around startPLC), it goes back to normal time sharing, so that its work never
// competes with the cycle at the cycle's priority. When it inherited fewer CPUs than the
// thread that loaded the module had (a host that pinned its own thread to the cycle's CPU), it
// moves to the others of those CPUs, so that its work never runs beside the cycle on the
// cycle's CPU; otherwise its CPU mask is kept.
void threadLeaveRealTime();

// ---- wall clock -------------------------------------------------------------------------
// One reading of the system's real-time clock: seconds since 1970-01-01 00:00 UTC and the
// milliseconds of the same instant, plus the local zone (minutes west of UTC) and whether
// daylight-saving time is in force, as found when the module first read the clock.
// Reentrant: any number of threads may read at once. No allocation, no lock.
struct WallClockReading {
  int64_t seconds;
  uint16_t milliseconds;
  int16_t zoneMinutesWest;
  int16_t daylightSaving;
};
WallClockReading wallClockNow();

}  // namespace platform
