// Binary semaphores in a fixed table of slots, each a mutex, a condition variable and a count.
// Any thread enters: the cycle thread tries and releases, host threads wait, the controlling
// thread creates and closes. A slot's own mutex guards everything in it.
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "platform/handles.h"
#include "platform/platform.h"
#include "platform/slot_table.h"
#include "platform/testing.h"

namespace platform {
namespace {

// Four gates per run; the rest is headroom for tests and a closed gate whose last waiter has
// not left yet. Running out makes a creation fail with EAGAIN.
constexpr unsigned kSlotCount = 64;

struct Slot {
  std::mutex mutex;
  std::condition_variable wake;
  uint64_t generation = 0;  // of the object in the slot (valid while inUse)
  bool inUse = false;       // created, and closed-with-waiters at most
  bool closed = false;
  unsigned waiters = 0;     // threads blocked in semaphoreWait on this object
  unsigned count = 0;

  bool open() const { return !closed; }
};

detail::SlotTable<Slot, detail::Kind::kSemaphore, kSlotCount> table;

}  // namespace

Handle semaphoreCreate(unsigned initial) {
  int error;
  if (detail::injectedSemaphoreFailure(&error)) {
    detail::setLastError(error);
    return nullptr;
  }
  return table.create(
      [initial](Slot& slot) {
        slot.closed = false;
        slot.waiters = 0;
        slot.count = initial > 0 ? 1 : 0;
        return true;
      },
      EAGAIN);
}

int semaphoreWait(Handle sem) {
  std::unique_lock<std::mutex> lock;
  Slot* slot = table.lockOpen(sem, &lock);
  if (!slot) return kWaitFailed;
  // While waiters > 0 the slot keeps this object even if it is closed meanwhile.
  ++slot->waiters;
  slot->wake.wait(lock, [slot] { return slot->count == 1 || slot->closed; });
  --slot->waiters;
  // A count released before the close belongs to the waiter it woke.
  int result = kWaitFailed;
  if (slot->count == 1) {
    slot->count = 0;
    result = kWaitSignaled;
  }
  if (slot->closed && slot->waiters == 0) slot->inUse = false;
  return result;
}

bool semaphoreTryWait(Handle sem) {
  std::unique_lock<std::mutex> lock;
  Slot* slot = table.lockOpen(sem, &lock);
  if (!slot || slot->count == 0) return false;
  slot->count = 0;
  return true;
}

bool semaphoreRelease(Handle sem) {
  std::unique_lock<std::mutex> lock;
  Slot* slot = table.lockOpen(sem, &lock);
  if (!slot || slot->count == 1) return false;
  slot->count = 1;
  slot->wake.notify_one();
  return true;
}

bool semaphoreClose(Handle sem) {
  std::unique_lock<std::mutex> lock;
  Slot* slot = table.lockOpen(sem, &lock);
  if (!slot) {
    detail::setLastError(EBADF);
    return false;
  }
  slot->closed = true;
  if (slot->waiters == 0)
    slot->inUse = false;
  else
    slot->wake.notify_all();
  return true;
}

namespace testing {
unsigned openSemaphores() { return table.countInUse(); }
}  // namespace testing

}  // namespace platform
