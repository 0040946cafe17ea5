// The periodic cycle timer on Linux: a timerfd on CLOCK_MONOTONIC and an eventfd that closing
// signals, in a fixed table of slots. The cycle thread waits; the controlling thread creates,
// arms and closes; a host thread may re-arm (tick alignment). No operation takes a lock: a
// host preempted inside timerArm never holds up the cycle's wait.
//
// Each slot's state is one atomic word, changed by compare-exchange:
//   bit 0      in use: the slot holds a timer (open, closed with users inside, or being set up)
//   bit 1      closed (also set while a new timer's descriptors are being made)
//   bits 2-15  users: threads inside timerWait, timerArm or timerClose that use the descriptors
//   bits 16-63 generation of the timer (the one its handles carry)
// A thread counts itself in as a user only while the word shows the open timer of its handle's
// generation, so the descriptors stay open for every user; the last user to leave a closed
// timer closes them and frees the slot. A stale handle's generation differs from the slot's
// (generations are never reused), so it never counts itself into a later timer.
//
// Why a timerfd: its expiration counter gives the auto-reset behaviour directly. A read
// returns how many expiries passed and resets the counter to zero, so an overrun of several
// periods makes exactly one wait return at once, and the next waits for the grid of the
// schedule. timerfd_settime while another thread polls the fd changes that thread's wait.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/handles.h"
#include "platform/platform.h"
#include "platform/slot_table.h"
#include "platform/testing.h"

namespace platform {
namespace {

constexpr unsigned kSlotCount = 16;

constexpr uint64_t kInUse = 1u << 0;
constexpr uint64_t kClosed = 1u << 1;
constexpr unsigned kUserShift = 2;
constexpr unsigned kGenerationShift = 16;
constexpr uint64_t kOneUser = uint64_t(1) << kUserShift;
constexpr uint64_t kUserMask = (uint64_t(1) << kGenerationShift) - kOneUser;

struct Slot {
  std::atomic<uint64_t> state{0};
  // Set while the slot is being set up (no handle of it exists yet), read by users.
  std::atomic<int> timerFd{-1};
  std::atomic<int> closeFd{-1};  // eventfd, readable once the timer is closed
};

detail::AtomicSlotTable<Slot, detail::Kind::kTimer, kSlotCount> table;

uint64_t users(uint64_t s) { return (s & kUserMask) >> kUserShift; }
bool holdsOpen(uint64_t s, uint64_t generation) {
  return (s & (kInUse | kClosed)) == kInUse && (s >> kGenerationShift) == generation;
}

// Closes the descriptors and frees the slot. Called by the one thread that took the slot's
// last user out of a closed timer: nobody can count in any more, so nobody else uses them.
void release(Slot& slot) {
  ::close(slot.timerFd.exchange(-1, std::memory_order_relaxed));
  ::close(slot.closeFd.exchange(-1, std::memory_order_relaxed));
  slot.state.store(0, std::memory_order_release);
}

// Counts the caller in as a user of the open timer `handle` names; null when it names none.
// With `close`, the same step closes the timer (only one closer can succeed).
Slot* enter(Handle handle, bool close = false) {
  uint64_t generation;
  Slot* slot = table.find(handle, &generation);
  if (!slot) return nullptr;
  uint64_t s = slot->state.load(std::memory_order_acquire);
  for (;;) {
    if (!holdsOpen(s, generation) || users(s) == (kUserMask >> kUserShift))
      return nullptr;
    const uint64_t next = (s + kOneUser) | (close ? kClosed : 0);
    if (slot->state.compare_exchange_weak(s, next, std::memory_order_acq_rel, std::memory_order_acquire)) return slot;
  }
}

// The caller stops using the descriptors; the last user of a closed timer releases it.
void leave(Slot& slot) {
  uint64_t s = slot.state.load(std::memory_order_acquire);
  for (;;) {
    const uint64_t next = s - kOneUser;
    if (slot.state.compare_exchange_weak(s, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if ((next & kClosed) != 0 && users(next) == 0) release(slot);
      return;
    }
  }
}

}  // namespace

void requestTimerResolution() {}

Handle timerCreate() {
  int error;
  if (detail::injectedTimerCreationFailure(&error)) {
    detail::setLastError(error);
    return nullptr;
  }
  // Claimed closed: no operation reaches the timer before its descriptors are in place.
  Handle handle = table.create(
      [](Slot& slot, uint64_t generation) {
        uint64_t free = 0;
        return slot.state.compare_exchange_strong(free, kInUse | kClosed | (generation << kGenerationShift),
                                                  std::memory_order_acq_rel);
      },
      EMFILE);
  if (!handle) return nullptr;
  uint64_t generation;
  Slot& slot = *table.find(handle, &generation);
  const int timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  const int closeFd = timerFd < 0 ? -1 : ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (timerFd < 0 || closeFd < 0) {
    detail::setLastError(errno);
    if (timerFd >= 0) ::close(timerFd);
    slot.state.store(0, std::memory_order_release);
    return nullptr;
  }
  slot.timerFd.store(timerFd, std::memory_order_relaxed);
  slot.closeFd.store(closeFd, std::memory_order_relaxed);
  slot.state.fetch_and(~kClosed, std::memory_order_release);
  return handle;
}

bool timerArm(Handle timer, int64_t dueIn100ns, uint64_t periodMs) {
  Slot* slot = enter(timer);
  if (!slot) {
    detail::setLastError(EBADF);
    return false;
  }
  struct Leave {
    Slot& slot;
    ~Leave() { leave(slot); }
  } leaving{*slot};
  int error;
  if (detail::injectedTimerArmingFailure(&error)) {
    detail::setLastError(error);
    return false;
  }
  if (periodMs == 0) periodMs = 1;
  itimerspec schedule{};
  schedule.it_interval.tv_sec = time_t(periodMs / 1000);
  schedule.it_interval.tv_nsec = long(periodMs % 1000) * 1000000L;
  if (dueIn100ns <= 0) {
    // An all-zero it_value would disarm the timer: the smallest due time expires at once.
    schedule.it_value.tv_nsec = 1;
  } else {
    schedule.it_value.tv_sec = time_t(dueIn100ns / 10000000);
    schedule.it_value.tv_nsec = long(dueIn100ns % 10000000) * 100L;
  }
  if (::timerfd_settime(slot->timerFd.load(std::memory_order_relaxed), 0, &schedule, nullptr) != 0) {
    detail::setLastError(errno);
    return false;
  }
  return true;
}

int timerWait(Handle timer) {
  Slot* slot = enter(timer);
  if (!slot) return kWaitFailed;
  pollfd fds[2] = {{slot->closeFd.load(std::memory_order_relaxed), POLLIN, 0},
                   {slot->timerFd.load(std::memory_order_relaxed), POLLIN, 0}};

  int result = kWaitFailed;
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;  // a signal handler ran on this thread: wait on
      break;
    }
    if (fds[0].revents != 0) break;  // closed: fail even if an expiry is pending too
    if (fds[1].revents == 0) continue;
    uint64_t expiries;
    if (::read(fds[1].fd, &expiries, sizeof expiries) == ssize_t(sizeof expiries)) {
      result = kWaitSignaled;  // however many expiries passed, this is one wake-up
      break;
    }
    // EAGAIN: a re-arm cleared the expiry between poll and read; wait for the new schedule.
  }

  leave(*slot);
  return result;
}

bool timerClose(Handle timer) {
  Slot* slot = enter(timer, /*close=*/true);
  if (!slot) {
    detail::setLastError(EBADF);
    return false;
  }
  // Wakes every wait (the eventfd stays readable); the last user out closes the descriptors.
  uint64_t one = 1;
  // Cannot fail short of a counter overflow, which needs 2^64 - 1 closes.
  [[maybe_unused]] ssize_t written = ::write(slot->closeFd.load(std::memory_order_relaxed), &one, sizeof one);
  leave(*slot);
  return true;
}

namespace testing {
unsigned openTimers() {
  return table.count([](Slot& slot) { return (slot.state.load(std::memory_order_acquire) & kInUse) != 0; });
}

bool timerSchedule(Handle timer, uint64_t* periodNs, uint64_t* nextNs) {
  Slot* slot = enter(timer);
  if (!slot) return false;
  itimerspec schedule{};
  const bool read = ::timerfd_gettime(slot->timerFd.load(std::memory_order_relaxed), &schedule) == 0;
  leave(*slot);
  if (!read) return false;
  *periodNs = uint64_t(schedule.it_interval.tv_sec) * 1000000000u + uint64_t(schedule.it_interval.tv_nsec);
  *nextNs = uint64_t(schedule.it_value.tv_sec) * 1000000000u + uint64_t(schedule.it_value.tv_nsec);
  return true;
}
}  // namespace testing

}  // namespace platform
