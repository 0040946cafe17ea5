// RealTimePlacement: the memory lock and the cycle thread's scheduling and CPU, applied by the
// main thread around startPLC. Main thread only.
#include "host/service/realtime.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host::service {
namespace {

// Adds the privilege hint to EPERM only; any other error keeps the system's plain text.
std::string why(int e) {
  if (e == EPERM)
    return std::string(std::strerror(e)) +
           ": needs root, CAP_SYS_NICE, or an RLIMIT_RTPRIO (LimitRTPRIO=, ulimit -r) of at least the priority";
  return std::strerror(e);
}


}  // namespace

std::string checkRealTimeOptions(const RealTimeOptions& o) {
  if (o.priority) {
    // The range is asked of the kernel rather than fixed here; Linux gives 1 to 99 for SCHED_FIFO.
    const int lo = sched_get_priority_min(SCHED_FIFO), hi = sched_get_priority_max(SCHED_FIFO);
    if (*o.priority < lo || *o.priority > hi)
      return "--realtime: priority " + std::to_string(*o.priority) + " is outside " + std::to_string(lo) + ".." +
             std::to_string(hi);
  }
  if (o.cpu) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // The range is tested first, so CPU_ISSET is only asked about a number the set can hold. A
    // failed affinity query is answered like a CPU that is not allowed.
    if (*o.cpu < 0 || *o.cpu >= CPU_SETSIZE || sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
        !CPU_ISSET(*o.cpu, &allowed))
      return "--cpu: CPU " + std::to_string(*o.cpu) + " is not one this process may run on";
  }
  return "";
}

// Saves the calling thread's scheduling and CPU set, then locks memory, pins and raises the
// priority, in that order; a step that fails undoes the ones before it. Without options it
// succeeds and changes nothing, the memory lock included.
bool RealTimePlacement::enterForStart(std::string* error) {
  if (!options_.any()) return true;
  oldPolicy_ = sched_getscheduler(0);
  sched_getparam(0, &oldParam_);
  CPU_ZERO(&oldCpus_);
  sched_getaffinity(0, sizeof oldCpus_, &oldCpus_);
  // Sanitizer builds intercept mlockall as a no-op (their shadow memory could never be locked).
  if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
    // Copied at once, because building the message may change errno.
    const int e = errno;
    *error = "cannot lock the process's memory (mlockall): " +
             (e == ENOMEM || e == EPERM ? std::string(std::strerror(e)) + ": needs root, CAP_IPC_LOCK or a larger RLIMIT_MEMLOCK (LimitMEMLOCK=, ulimit -l)"
                                       : std::string(std::strerror(e)));
    return false;
  }
  locked_ = true;
  if (options_.cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(*options_.cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
      *error = "cannot pin the cycle thread to CPU " + std::to_string(*options_.cpu) + ": " + why(errno);
      // The pinning itself failed, so the memory lock is the only thing to take back.
      munlockall();
      locked_ = false;
      return false;
    }
  }
  if (options_.priority) {
    sched_param p{};
    p.sched_priority = *options_.priority;
    if (sched_setscheduler(0, SCHED_FIFO, &p) != 0) {
      *error = "cannot run the cycle thread on SCHED_FIFO priority " + std::to_string(*options_.priority) + ": " +
               why(errno);
      // Puts back the saved CPU set even if no CPU was asked for; it is then the set the thread
      // already has.
      sched_setaffinity(0, sizeof oldCpus_, &oldCpus_);
      munlockall();
      locked_ = false;
      return false;
    }
  }
  entered_ = true;
  return true;
}

// Must run on the thread that called enterForStart, since pid 0 means the calling thread. Clearing
// `entered_` makes a second call, or one after a failed enterForStart, do nothing.
void RealTimePlacement::leaveAfterStart() {
  if (!entered_) return;
  entered_ = false;
  if (options_.priority) sched_setscheduler(0, oldPolicy_, &oldParam_);
  if (options_.cpu) sched_setaffinity(0, sizeof oldCpus_, &oldCpus_);
  // The memory stays locked: the cycle runs on pages the whole process shares.
}

// For priority 80 and CPU 3: "cycle thread on SCHED_FIFO priority 80, pinned to CPU 3, memory
// locked".
std::string RealTimePlacement::describe() const {
  std::string s = "cycle thread";
  s += options_.priority ? " on SCHED_FIFO priority " + std::to_string(*options_.priority) : " on default scheduling";
  if (options_.cpu) s += ", pinned to CPU " + std::to_string(*options_.cpu);
  return s + ", memory locked";
}

}  // namespace host::service
