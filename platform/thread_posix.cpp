// Threads on pthreads, in a fixed table of slots (no allocation at start-up). The controlling
// thread creates, joins and closes; the new thread only runs its body. A slot's mutex guards
// its bookkeeping; pthread_join runs outside it. A helper thread leaving the cycle's placement
// (threadLeaveRealTime) moves to the CPUs that the module's loading thread had, read once at
// load and never written after.
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <atomic>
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

// The CPUs of the thread that loaded the module: the process's own before a host pinned its
// main thread to the cycle's CPU around startPLC (host/service/realtime.cpp does so only then).
struct LoadCpus {
  cpu_set_t set;
  bool known;
  LoadCpus() {
    CPU_ZERO(&set);
    known = ::sched_getaffinity(0, sizeof set, &set) == 0;
  }
};
const LoadCpus load_cpus;

// Test seam: helper threads keep the CPUs they inherited (to measure what the move gains).
std::atomic<bool> keep_inherited_cpus{false};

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
  if (policy == SCHED_FIFO || policy == SCHED_RR) {
    sched_param normal{};
    normal.sched_priority = 0;
    ::sched_setscheduler(0, SCHED_OTHER, &normal);
  }
  if (!load_cpus.known || keep_inherited_cpus.load(std::memory_order_relaxed)) return;
  cpu_set_t inherited;
  CPU_ZERO(&inherited);
  if (::sched_getaffinity(0, sizeof inherited, &inherited) != 0) return;
  // The loading thread's CPUs without the cycle's; when that leaves none (nothing was pinned,
  // or the process had that one CPU only), the thread stays where it is.
  cpu_set_t others;
  CPU_ZERO(&others);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &load_cpus.set) && !CPU_ISSET(cpu, &inherited)) CPU_SET(cpu, &others);
  if (CPU_COUNT(&others) > 0) ::sched_setaffinity(0, sizeof others, &others);
}

namespace testing {
void keepInheritedCpus(bool keep) { keep_inherited_cpus.store(keep, std::memory_order_relaxed); }
unsigned openThreads() { return table.countInUse(); }
}  // namespace testing

}  // namespace platform
