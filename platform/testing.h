// Test seams of the platform layer: make the next creations or armings fail with a chosen
// error code, and count the objects that are open. Hidden C++ names (never exported); unit
// tests that link the static library use them. Any thread may call them.
#pragma once

#include <cstddef>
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

// true: threadLeaveRealTime keeps the inherited CPU mask (as before the move to the process's
// other CPUs), to measure what the move gains. Default false.
void keepInheritedCpus(bool keep);

// Threads waiting on this semaphore right now (they found the count at 0 and have not left:
// asleep, or watching the count in semaphoreWaitSpinning); 0 for a handle that names no object.
unsigned semaphoreWaiters(Handle sem);
// Of these, the threads that sleep (or may sleep) in the kernel: a release must wake them.
unsigned semaphoreSleepers(Handle sem);

// The schedule the kernel holds for an open timer: the period and the time to the next expiry,
// in nanoseconds; false for a handle that is not open.
bool timerSchedule(Handle timer, uint64_t* periodNs, uint64_t* nextNs);

// ---- file operations (platform/files.h) ----------------------------------------------------
// One call of platform/files.h as an observer sees it. `file` is the file number the call works
// on (for opens: the one it returned, in after()); `data`/`size` the bytes of a write.
struct FileCall {
  enum class Op { kOpenForReading, kCreate, kWrite, kSyncData, kClose, kRename, kRemove, kSyncDirectory };
  Op op;
  const char* path = nullptr;  // kRename: from
  const char* to = nullptr;    // kRename only
  int file = -1;
  bool exclusive = false;      // kCreate
  const void* data = nullptr;  // kWrite
  std::size_t size = 0;        // kWrite
};
// Sees every file operation, on the thread that makes it. before() may refuse the operation by
// returning an error code: it then fails with that code and is not made (a full disk, or a
// process that died before it); after() gets the result of each operation that was made (0 or
// the error).
class FileCallObserver {
 public:
  virtual ~FileCallObserver() = default;
  virtual int before(const FileCall&) { return 0; }
  virtual void after(const FileCall& call, int error) = 0;
};
// Installs the observer (null: none). Not while another thread makes file operations.
void setFileCallObserver(FileCallObserver* observer);

}  // namespace platform::testing
