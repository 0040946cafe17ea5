// Test seams of the platform layer: make the next creations or armings fail with a chosen
// error code, and count the objects that are open. Hidden C++ names (never exported); unit
// tests that link the static library use them. Any thread may call them.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform::testing {

// The n-th semaphore creation from now on (1 = the next one) fails with `error`.
void failSemaphoreCreation(unsigned nth, int error);
// The next timer creation / timer arming / thread creation fails with `error`.
void failTimerCreation(int error);
void failTimerArming(int error);
void failThreadCreation(int error);
// Withdraws every pending injected failure.
void clearFailures();

// Objects created and not yet released (a closed object with a thread still inside counts).
unsigned openSemaphores();
unsigned openTimers();
unsigned openThreads();

// Threads waiting on this semaphore right now (they found the count at 0 and have not left:
// asleep, or watching the count in semaphoreWaitSpinning); 0 for a handle that names no object.
unsigned semaphoreWaiters(Handle sem);

// The schedule the kernel holds for an open timer: the period and the time to the next expiry,
// in nanoseconds; false for a handle that is not open.
bool timerSchedule(Handle timer, uint64_t* periodNs, uint64_t* nextNs);

}  // namespace platform::testing
