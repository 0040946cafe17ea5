// Binary semaphores in a fixed table of slots, built on one atomic state word per slot and a
// Linux futex. Any thread enters: the cycle thread tries and releases, host threads wait, the
// controlling thread creates and closes. No operation takes a lock: try, release, create and
// close are compare-exchange loops on the state word; only a wait that finds the count at 0
// sleeps, in the kernel, on the slot's futex word.
//
// The state word holds everything an operation decides on, so that one compare-exchange both
// checks and acts:
//   bit 0      count (0 or 1)
//   bit 1      closed
//   bit 2      in use: the slot holds an object (open, or closed with waiters still inside)
//   bits 3-15  waiters: threads inside semaphoreWait that found the count at 0
//   bits 16-63 generation of the object (the one its handles carry)
// A stale handle's generation differs from the slot's (generations are never reused), so its
// compare-exchange can never change a later object.
//
// Sleeping and waking. A waiter counts itself in the state word first, then loops: read the
// futex word, read the state, and sleep only if the state still shows nothing to take and no
// close, and only while the futex word is unchanged. A release or a close that finds waiters
// counted bumps the futex word and wakes (one for a release, all for a close). Every access to
// the two words is sequentially consistent, so either the waiter's state read sees the
// release, or the release's bump comes after the waiter's futex-word read and the kernel's
// compare in the futex wait refuses to sleep. Releases that find no waiter make no system
// call. A woken waiter may find the count taken by a try in between: it sleeps again.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/handles.h"
#include "platform/platform.h"
#include "platform/slot_table.h"
#include "platform/testing.h"

namespace platform {
namespace {

// Four gates per run; the rest is headroom for tests and a closed gate whose last waiter has
// not left yet. Running out makes a creation fail with EAGAIN.
constexpr unsigned kSlotCount = 64;

constexpr uint64_t kCount = 1u << 0;
constexpr uint64_t kClosed = 1u << 1;
constexpr uint64_t kInUse = 1u << 2;
constexpr unsigned kWaiterShift = 3;
constexpr uint64_t kOneWaiter = uint64_t(1) << kWaiterShift;
constexpr unsigned kGenerationShift = 16;
constexpr uint64_t kWaiterMask = ((uint64_t(1) << kGenerationShift) - 1) & ~(kOneWaiter - 1);
// More threads than this blocked on one semaphore at once make the next wait fail at once.
constexpr uint64_t kMaxWaiters = kWaiterMask >> kWaiterShift;

struct Slot {
  std::atomic<uint64_t> state{0};
  std::atomic<uint32_t> wakeups{0};  // futex word: bumped by every wake-up of sleeping waiters
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

detail::AtomicSlotTable<Slot, detail::Kind::kSemaphore, kSlotCount> table;

uint64_t waiters(uint64_t s) { return (s & kWaiterMask) >> kWaiterShift; }

// The state holds the open or closed object of `generation`.
bool holds(uint64_t s, uint64_t generation) {
  return (s & kInUse) != 0 && (s >> kGenerationShift) == generation;
}
bool holdsOpen(uint64_t s, uint64_t generation) {
  return holds(s, generation) && (s & kClosed) == 0;
}

// The state after a counted waiter leaves: a closed object leaves its slot with its last waiter.
uint64_t withoutWaiter(uint64_t s) {
  s -= kOneWaiter;
  if ((s & kClosed) != 0 && waiters(s) == 0) return 0;
  return s;
}

uint32_t* futexWord(Slot& slot) { return reinterpret_cast<uint32_t*>(&slot.wakeups); }

// Sleeps while the futex word still reads `seen`; returns on a wake-up, a change of the word,
// a signal or a spurious wake-up alike (the caller re-reads the state each time).
void sleepUnless(Slot& slot, uint32_t seen) {
  ::syscall(SYS_futex, futexWord(slot), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void wake(Slot& slot, int threads) {
  slot.wakeups.fetch_add(1);
  ::syscall(SYS_futex, futexWord(slot), FUTEX_WAKE_PRIVATE, threads, nullptr, nullptr, 0);
}

}  // namespace

Handle semaphoreCreate(unsigned initial) {
  int error;
  if (detail::injectedSemaphoreFailure(&error)) {
    detail::setLastError(error);
    return nullptr;
  }
  return table.create(
      [initial](Slot& slot, uint64_t generation) {
        uint64_t s = slot.state.load();
        const uint64_t fresh = (generation << kGenerationShift) | kInUse | (initial > 0 ? kCount : 0);
        while ((s & kInUse) == 0)
          if (slot.state.compare_exchange_weak(s, fresh)) return true;
        return false;
      },
      EAGAIN);
}

int semaphoreWait(Handle sem) {
  uint64_t generation;
  Slot* slot = table.find(sem, &generation);
  if (!slot) return kWaitFailed;
  // Take the count at once, or count this thread in as a waiter. From then on the slot keeps
  // this object (closed or not) until this thread leaves.
  uint64_t s = slot->state.load();
  for (;;) {
    if (!holdsOpen(s, generation) || waiters(s) == kMaxWaiters) return kWaitFailed;
    if ((s & kCount) != 0) {
      if (slot->state.compare_exchange_weak(s, s & ~kCount)) return kWaitSignaled;
    } else if (slot->state.compare_exchange_weak(s, s + kOneWaiter)) {
      break;
    }
  }
  for (;;) {
    const uint32_t seen = slot->wakeups.load();
    s = slot->state.load();
    // A count released before the close belongs to the waiter that takes it.
    while ((s & kCount) != 0 || (s & kClosed) != 0) {
      const bool take = (s & kCount) != 0;
      if (slot->state.compare_exchange_weak(s, withoutWaiter(take ? s & ~kCount : s)))
        return take ? kWaitSignaled : kWaitFailed;
    }
    sleepUnless(*slot, seen);
  }
}

bool semaphoreTryWait(Handle sem) {
  uint64_t generation;
  Slot* slot = table.find(sem, &generation);
  if (!slot) return false;
  uint64_t s = slot->state.load();
  while (holdsOpen(s, generation) && (s & kCount) != 0)
    if (slot->state.compare_exchange_weak(s, s & ~kCount)) return true;
  return false;
}

bool semaphoreRelease(Handle sem) {
  uint64_t generation;
  Slot* slot = table.find(sem, &generation);
  if (!slot) return false;
  uint64_t s = slot->state.load();
  while (holdsOpen(s, generation) && (s & kCount) == 0) {
    if (slot->state.compare_exchange_weak(s, s | kCount)) {
      // One count wakes one sleeper; a sleeper that finds it taken by a try sleeps again, and
      // the next release wakes one again.
      if (waiters(s) != 0) wake(*slot, 1);
      return true;
    }
  }
  return false;
}

bool semaphoreClose(Handle sem) {
  uint64_t generation;
  Slot* slot = table.find(sem, &generation);
  if (slot) {
    uint64_t s = slot->state.load();
    while (holdsOpen(s, generation)) {
      const bool blocked = waiters(s) != 0;
      // Without waiters the slot is free at once; else the last waiter frees it.
      if (slot->state.compare_exchange_weak(s, blocked ? s | kClosed : 0)) {
        if (blocked) wake(*slot, INT_MAX);
        return true;
      }
    }
  }
  detail::setLastError(EBADF);
  return false;
}

namespace testing {
unsigned openSemaphores() {
  return table.count([](Slot& slot) { return (slot.state.load() & kInUse) != 0; });
}

unsigned semaphoreWaiters(Handle sem) {
  uint64_t generation;
  Slot* slot = table.find(sem, &generation);
  if (!slot) return 0;
  uint64_t s = slot->state.load();
  return holds(s, generation) ? unsigned(waiters(s)) : 0;
}
}  // namespace testing

}  // namespace platform
