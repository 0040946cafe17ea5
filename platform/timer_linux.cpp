// The periodic cycle timer on Linux: a timerfd on CLOCK_MONOTONIC and an eventfd that closing
// signals, in a fixed table of slots. The cycle thread waits; the controlling thread creates,
// arms and closes; a host thread may re-arm (tick alignment). A slot's mutex guards its state;
// the wait itself runs outside the mutex.
//
// Why a timerfd: its expiration counter gives the auto-reset behaviour directly. A read
// returns how many expiries passed and resets the counter to zero, so an overrun of several
// periods makes exactly one wait return at once, and the next waits for the grid of the
// schedule. timerfd_settime while another thread polls the fd changes that thread's wait.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/handles.h"
#include "platform/platform.h"
#include "platform/slot_table.h"
#include "platform/testing.h"

namespace platform {
namespace {

constexpr unsigned kSlotCount = 16;

struct Slot {
  std::mutex mutex;
  uint64_t generation = 0;
  bool inUse = false;
  bool closed = false;
  unsigned waiters = 0;  // threads inside timerWait; the fds stay open while there are any
  int timerFd = -1;
  int closeFd = -1;  // eventfd, readable once the timer is closed

  bool open() const { return !closed; }
};

detail::SlotTable<Slot, detail::Kind::kTimer, kSlotCount> table;

// Called with the slot's mutex held, once the slot is closed and no waiter is left.
void release(Slot& slot) {
  ::close(slot.timerFd);
  ::close(slot.closeFd);
  slot.timerFd = slot.closeFd = -1;
  slot.inUse = false;
}

}  // namespace

void requestTimerResolution() {}

Handle timerCreate() {
  int error;
  if (detail::injectedTimerCreationFailure(&error)) {
    detail::setLastError(error);
    return nullptr;
  }
  return table.create(
      [](Slot& slot) {
        int timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (timerFd < 0) {
          detail::setLastError(errno);
          return false;
        }
        int closeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (closeFd < 0) {
          detail::setLastError(errno);
          ::close(timerFd);
          return false;
        }
        slot.closed = false;
        slot.waiters = 0;
        slot.timerFd = timerFd;
        slot.closeFd = closeFd;
        return true;
      },
      EMFILE);
}

bool timerArm(Handle timer, int64_t dueIn100ns, uint64_t periodMs) {
  std::unique_lock<std::mutex> lock;
  Slot* slot = table.lockOpen(timer, &lock);
  if (!slot) {
    detail::setLastError(EBADF);
    return false;
  }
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
  if (::timerfd_settime(slot->timerFd, 0, &schedule, nullptr) != 0) {
    detail::setLastError(errno);
    return false;
  }
  return true;
}

int timerWait(Handle timer) {
  std::unique_lock<std::mutex> lock;
  Slot* slot = table.lockOpen(timer, &lock);
  if (!slot) return kWaitFailed;
  ++slot->waiters;
  pollfd fds[2] = {{slot->closeFd, POLLIN, 0}, {slot->timerFd, POLLIN, 0}};
  lock.unlock();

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

  lock.lock();
  --slot->waiters;
  if (slot->closed && slot->waiters == 0) release(*slot);
  return result;
}

bool timerClose(Handle timer) {
  std::unique_lock<std::mutex> lock;
  Slot* slot = table.lockOpen(timer, &lock);
  if (!slot) {
    detail::setLastError(EBADF);
    return false;
  }
  slot->closed = true;
  if (slot->waiters == 0) {
    release(*slot);
  } else {
    uint64_t one = 1;
    // Cannot fail short of a counter overflow, which needs 2^64 - 1 closes.
    [[maybe_unused]] ssize_t written = ::write(slot->closeFd, &one, sizeof one);
  }
  return true;
}

namespace testing {
unsigned openTimers() { return table.countInUse(); }

bool timerSchedule(Handle timer, uint64_t* periodNs, uint64_t* nextNs) {
  std::unique_lock<std::mutex> lock;
  Slot* slot = table.lockOpen(timer, &lock);
  if (!slot) return false;
  itimerspec schedule{};
  if (::timerfd_gettime(slot->timerFd, &schedule) != 0) return false;
  *periodNs = uint64_t(schedule.it_interval.tv_sec) * 1000000000u + uint64_t(schedule.it_interval.tv_nsec);
  *nextNs = uint64_t(schedule.it_value.tv_sec) * 1000000000u + uint64_t(schedule.it_value.tv_nsec);
  return true;
}
}  // namespace testing

}  // namespace platform
