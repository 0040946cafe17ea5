// The code that runs in every cycle, kept together in one stretch of the module's text, and
// the cycle's warm-up of it.
// After 20 ms of other work on the machine the cycle finds its code gone from the caches: the
// program's scan, 0.2 us hot, took 5 to 9 us at the median, most of it instruction fetches that
// miss one after the other. Placed together, the cycle's own functions span a few contiguous
// kilobytes, and warmCycleCode() asks for all of their lines at once at the cycle's start, so
// that the misses overlap instead of following one another.
// Threads: warmCycleCode runs on the cycle thread; the attribute is a placement only.
#pragma once

// On the definition of a function that runs in every cycle (not on inline functions or
// templates, whose copies the compiler places itself). The linker sorts the sections named
// .text.sorted.* by name and keeps them together: the stretch lies between the two markers of
// runtime/cycle_code.cpp, in .text.sorted.orvante_cycle_0 and .text.sorted.orvante_cycle_2.
#define ORVANTE_CYCLE_CODE __attribute__((section(".text.sorted.orvante_cycle_1")))

namespace runtime {

// Prefetches every cache line of the cycle's code (about 15 KiB, 230 lines, in the plain build).
// No system call, no allocation, nothing written.
void warmCycleCode();

// The stretch's extent, for tests: its first byte and its length.
const void* cycleCodeStart();
unsigned long cycleCodeBytes();

}  // namespace runtime
