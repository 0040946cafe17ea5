// Test and benchmark seams of the retain unit. Hidden C++ names (never exported); programs that
// link the static library use them while no runtime is started.
#pragma once

#include <cstdint>

namespace retain::testing {

// The syncs of the durable store, one bit each.
enum SyncPoint : unsigned {
  kRestoredFile = 1u << 0,       // fdatasync of the file the start-up restored from
  kRestoredDirectory = 1u << 1,  // fsync of the directory after it
  kNewFile = 1u << 2,            // fdatasync of a current file written in its place
  kSaveDirectory = 1u << 3,      // fsync of the directory after such a save
  kTemporaryFile = 1u << 4,      // fdatasync of the temporary file before it replaces the current
  kReplacedDirectory = 1u << 5,  // fsync of the directory after that rename
  kEverySync = (1u << 6) - 1,
};
// Leaves out the syncs of `mask` (0: none, the default), to show what each one protects.
void leaveOutSyncs(unsigned mask);

// true: startPLC starts no writer, so every save is written on the cycle thread inside its
// publishing step (to measure what that costs). Default false.
void writeSavesOnCycleThread(bool on_cycle);

// Save images handed over by the cycle since the module was loaded (any thread may read).
uint32_t savesHandedOff();

// The next time the writer thread finds no fresh save, it waits there (at most 30 s) until
// stopSaveWriter has set its stop request: the moment where a writer that looked at the stop
// request only after its look for a save would end without storing the stop's save. Call
// before the writer starts (or while it runs); one hold per call.
void holdWriterWhenIdle();
// True once the writer is held there; waits at most `limit_ms`.
bool waitWriterHeld(uint32_t limit_ms);

}  // namespace retain::testing
