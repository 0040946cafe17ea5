// Threads on pthreads, in a fixed table of slots (no allocation at start-up). The controlling
// thread creates, joins and closes; the new thread only runs its body. A slot's mutex guards
// its bookkeeping; pthread_join runs outside it.
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/handles.h"
#include "platform/platform.h"
#include "platform/slot_table.h"
#include "platform/testing.h"

namespace platform {
namespace {

constexpr unsigned kSlotCount = 8;

struct Slot {
  std::mutex mutex;
  uint64_t generation = 0;
  bool inUse = false;
  bool joined = false;
  bool joining = false;
  bool running = false;   // the body has not returned yet
  bool detached = false;  // closed while running: the thread frees the slot when it ends
  pthread_t thread{};
  ThreadBody body = nullptr;
  void* arg = nullptr;

  bool open() const { return !detached; }
};

detail::SlotTable<Slot, detail::Kind::kThread, kSlotCount> table;

void* trampoline(void* raw) {
  Slot* slot = static_cast<Slot*>(raw);
  // 1 ns is the smallest slack the kernel accepts (0 would restore the default 50 us): the
  // cycle timer's wake-ups must not be deferred to be merged with other timers.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  ThreadBody body;
  void* arg;
  {
    std::lock_guard<std::mutex> lock(slot->mutex);
    body = slot->body;
    arg = slot->arg;
  }
  body(arg);
  std::lock_guard<std::mutex> lock(slot->mutex);
  slot->running = false;
  if (slot->detached) slot->inUse = false;
  return nullptr;
}

}  // namespace

Handle threadCreate(ThreadBody body, void* arg, const char* name) {
  int error;
  if (detail::injectedThreadCreationFailure(&error)) {
    detail::setLastError(error);
    return nullptr;
  }
  // The new thread's trampoline locks the slot first, so it starts only once the slot is
  // fully set up.
  return table.create(
      [body, arg, name](Slot& slot) {
        slot.body = body;
        slot.arg = arg;
        slot.joined = slot.joining = slot.detached = false;
        slot.running = true;
        int rc = ::pthread_create(&slot.thread, nullptr, trampoline, &slot);
        if (rc != 0) {
          slot.running = false;
          detail::setLastError(rc);
          return false;
        }
        // Named from here, so the name is in place when threadCreate returns.
        if (name != nullptr && name[0] != '\0') {
          char shortName[16] = {};  // the kernel keeps 15 characters
          std::strncpy(shortName, name, sizeof shortName - 1);
          ::pthread_setname_np(slot.thread, shortName);
        }
        return true;
      },
      EAGAIN);
}

bool threadJoin(Handle thread) {
  std::unique_lock<std::mutex> lock;
  Slot* slot = table.lockOpen(thread, &lock);
  if (!slot) return false;
  if (slot->joined) return true;
  if (slot->joining) return false;  // one joiner at a time
  slot->joining = true;
  pthread_t id = slot->thread;
  lock.unlock();
  ::pthread_join(id, nullptr);
  lock.lock();
  slot->joining = false;
  slot->joined = true;
  return true;
}

bool threadClose(Handle thread) {
  std::unique_lock<std::mutex> lock;
  Slot* slot = table.lockOpen(thread, &lock);
  if (!slot || slot->joining || slot->detached) return false;
  if (!slot->joined) ::pthread_detach(slot->thread);
  if (slot->running && !slot->joined)
    slot->detached = true;
  else
    slot->inUse = false;
  return true;
}

void threadLeaveRealTime() {
  const int policy = ::sched_getscheduler(0);
  if (policy != SCHED_FIFO && policy != SCHED_RR) return;
  sched_param normal{};
  normal.sched_priority = 0;
  ::sched_setscheduler(0, SCHED_OTHER, &normal);
}

namespace testing {
unsigned openThreads() { return table.countInUse(); }
}  // namespace testing

}  // namespace platform
