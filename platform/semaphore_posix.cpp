// Binary semaphores in a fixed table of slots, built on one atomic state word per slot and a
// Linux futex. Any thread enters: the cycle thread tries and releases, host threads wait, the
// controlling thread creates and closes. No operation takes a lock: try, release, create and
// close are compare-exchange loops on the state word; only a wait that finds the count at 0
// sleeps, in the kernel, on the slot's futex word (after watching the word for a while, when
// the caller asks for that: a lock its holder gives back within microseconds).
//
// The state word holds everything an operation decides on, so that one compare-exchange both
// checks and acts:
//   bit 0      count (0 or 1)
//   bit 1      closed
//   bit 2      in use: the slot holds an object (open, or closed with waiters still inside)
//   bits 3-7   spinners: threads in semaphoreWaitSpinning watching the word, not asleep
//   bits 8-15  sleepers: threads in a wait that may be asleep on the futex word
//   bits 16-63 generation of the object (the one its handles carry)
// Spinners and sleepers are the waiters: while there are any, a closed object keeps its slot,
// and the last one to leave frees it. A stale handle's generation differs from the slot's
// (generations are never reused), so its compare-exchange can never change a later object.
//
// Sleeping and waking. A sleeper counts itself in the state word first, then loops: read the
// futex word, read the state, and sleep only if the state still shows nothing to take and no
// close, and only while the futex word is unchanged. A release or a close that finds sleepers
// counted bumps the futex word and wakes (one for a release, all for a close). Every access to
// the two words is sequentially consistent, so either the sleeper's state read sees the
// release, or the release's bump comes after the sleeper's futex-word read and the kernel's
// compare in the futex wait refuses to sleep. Releases that find no sleeper make no system
// call. A woken sleeper may find the count taken by a try in between: it sleeps again.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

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
constexpr unsigned kSpinnerShift = 3;
constexpr unsigned kSleeperShift = 8;
constexpr unsigned kGenerationShift = 16;
constexpr uint64_t kOneSpinner = uint64_t(1) << kSpinnerShift;
constexpr uint64_t kOneSleeper = uint64_t(1) << kSleeperShift;
constexpr uint64_t kSpinnerMask = kOneSleeper - kOneSpinner;
constexpr uint64_t kSleeperMask = (uint64_t(1) << kGenerationShift) - kOneSleeper;
// More spinners than this go straight to sleep; more sleepers make the next wait fail at once.
constexpr uint64_t kMaxSpinners = kSpinnerMask >> kSpinnerShift;
constexpr uint64_t kMaxSleepers = kSleeperMask >> kSleeperShift;

// One cache line per slot: a host thread that watches one gate (GetDebugData's watch spans the
// cycle's publication) must not pull in the line of the gates the cycle takes and releases.
struct alignas(64) Slot {
  std::atomic<uint64_t> state{0};
  std::atomic<uint32_t> wakeups{0};  // futex word: bumped by every wake-up of sleepers
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

detail::AtomicSlotTable<Slot, detail::Kind::kSemaphore, kSlotCount> table;

uint64_t spinners(uint64_t s) { return (s & kSpinnerMask) >> kSpinnerShift; }
uint64_t sleepers(uint64_t s) { return (s & kSleeperMask) >> kSleeperShift; }

// The state holds the open or closed object of `generation`.
bool holds(uint64_t s, uint64_t generation) {
  return (s & kInUse) != 0 && (s >> kGenerationShift) == generation;
}
bool holdsOpen(uint64_t s, uint64_t generation) {
  return holds(s, generation) && (s & kClosed) == 0;
}

// The state after a waiter (`one` spinner or sleeper) leaves, taking the count if `take`: a
// closed object leaves its slot with its last waiter.
uint64_t leaving(uint64_t s, uint64_t one, bool take) {
  s -= one;
  if (take) s &= ~kCount;
  if ((s & kClosed) != 0 && (s & (kSpinnerMask | kSleeperMask)) == 0) return 0;
  return s;
}

// Results of enter() and settle() besides kWaitSignaled and kWaitFailed.
constexpr int kCountedIn = 1;         // counted in as asked; still counted in
constexpr int kCountedAsSleeper = 2;  // asked to spin, but every spinner place was taken

// The result for a waiter that sees state `s` while it is counted in: the count if there is
// one (a count released before the close belongs to the waiter that takes it), failure once
// closed, or kCountedIn to wait on. The waiter leaves in the same step when it returns a
// result.
int settle(Slot& slot, uint64_t& s, uint64_t one) {
  while ((s & (kCount | kClosed)) != 0) {
    const bool take = (s & kCount) != 0;
    if (slot.state.compare_exchange_weak(s, leaving(s, one, take)))
      return take ? kWaitSignaled : kWaitFailed;
  }
  return kCountedIn;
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

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

int64_t monotonicNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Takes the count, or counts the caller in with `one` (a spinner or a sleeper).
int enter(Slot& slot, uint64_t generation, uint64_t one) {
  uint64_t s = slot.state.load();
  for (;;) {
    if (!holdsOpen(s, generation)) return kWaitFailed;
    if ((s & kCount) != 0) {
      if (slot.state.compare_exchange_weak(s, s & ~kCount)) return kWaitSignaled;
    } else if (one == kOneSleeper && sleepers(s) == kMaxSleepers) {
      return kWaitFailed;
    } else if (one == kOneSpinner && spinners(s) == kMaxSpinners) {
      int result = enter(slot, generation, kOneSleeper);
      return result == kCountedIn ? kCountedAsSleeper : result;
    } else if (slot.state.compare_exchange_weak(s, s + one)) {
      return kCountedIn;
    }
  }
}

// A counted-in sleeper: sleeps until it takes the count or sees the close.
int sleepForCount(Slot& slot) {
  for (;;) {
    const uint32_t seen = slot.wakeups.load();
    uint64_t s = slot.state.load();
    if (int result = settle(slot, s, kOneSleeper); result != kCountedIn) return result;
    sleepUnless(slot, seen);
  }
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
        const uint64_t fresh =
            (generation << kGenerationShift) | kInUse | (initial > 0 ? kCount : 0);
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
  if (int result = enter(*slot, generation, kOneSleeper); result != kCountedIn) return result;
  return sleepForCount(*slot);
}

int semaphoreWaitSpinning(Handle sem, uint32_t spinNs) {
  uint64_t generation;
  Slot* slot = table.find(sem, &generation);
  if (!slot) return kWaitFailed;
  int result = enter(*slot, generation, kOneSpinner);
  if (result == kCountedAsSleeper) return sleepForCount(*slot);
  if (result != kCountedIn) return result;
  // Loads only while the count is 0: the holder's release is not slowed by this thread's
  // writes. When the time is up, turn from spinner into sleeper in one step.
  const int64_t until = monotonicNs() + int64_t(spinNs);
  for (unsigned i = 1;; ++i) {
    uint64_t s = slot->state.load();
    if (result = settle(*slot, s, kOneSpinner); result != kCountedIn) return result;
    relax();
    if (i % 32 != 0 || monotonicNs() < until) continue;
    s = slot->state.load();
    for (;;) {
      if (result = settle(*slot, s, kOneSpinner); result != kCountedIn) return result;
      if (sleepers(s) == kMaxSleepers) {
        if (slot->state.compare_exchange_weak(s, leaving(s, kOneSpinner, false)))
          return kWaitFailed;
      } else if (slot->state.compare_exchange_weak(s, s - kOneSpinner + kOneSleeper)) {
        return sleepForCount(*slot);
      }
    }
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
      // One count wakes one sleeper; a sleeper that finds it taken by a try or a spinner
      // sleeps again, and the next release wakes one again. Spinners see the count by
      // themselves.
      if (sleepers(s) != 0) wake(*slot, 1);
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
      // Without waiters the slot is free at once; else the last waiter frees it.
      const bool waited = (s & (kSpinnerMask | kSleeperMask)) != 0;
      if (slot->state.compare_exchange_weak(s, waited ? s | kClosed : 0)) {
        if (sleepers(s) != 0) wake(*slot, INT_MAX);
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
  return holds(s, generation) ? unsigned(spinners(s) + sleepers(s)) : 0;
}

unsigned semaphoreSleepers(Handle sem) {
  uint64_t generation;
  Slot* slot = table.find(sem, &generation);
  if (!slot) return 0;
  uint64_t s = slot->state.load();
  return holds(s, generation) ? unsigned(sleepers(s)) : 0;
}
}  // namespace testing

}  // namespace platform
