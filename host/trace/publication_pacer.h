// Paces a host thread that collects every trace buffer with the module's cycle: between two
// buffers it sleeps on its own clock until shortly before the next publication is due, then
// calls GetDebugData, which watches the data-ready signal for a while before it sleeps
// (orvante/debug_wait.h). The cycle's signal then finds a watcher, not a thread asleep in the
// kernel, and costs the cycle no system call. A guess that comes too early only costs a watch
// and, past it, a sleep as before; one that comes late finds the buffer waiting.
// Threads: the one debug thread that owns the pacer.
#pragma once

#include <cstdint>

namespace host {

class PublicationPacer {
 public:
  // Before the first buffer the pacer knows nothing and lets the call go at once.
  explicit PublicationPacer(uint64_t periodNs);

  // How long before the publication the watch begins; inside ORVANTE_PUBLICATION_WATCH_NS, so
  // that a publication up to twice as late as this after its due time is still caught.
  static constexpr int64_t kLeadNs = 100'000;
  // A call that took longer than this watched or slept until the signal: it returned when
  // the buffer was published, and that time anchors the next guess.
  static constexpr int64_t kFoundAtOnceNs = 5'000;

  // When, on the monotonic clock, the next call of GetDebugData should begin; `now` if the
  // pacer has no guess.
  int64_t nextCall(int64_t now) const;
  // A call that began at `calledAt` and returned at `returnedAt`.
  void collected(int64_t calledAt, int64_t returnedAt);

  // The debug thread's loop around GetDebugData: sleeps until nextCall, calls `get`, records
  // it, and returns what `get` returned.
  template <class Get>
  int paced(Get&& get) {
    sleepUntil(nextCall(monotonicNs()));
    const int64_t calledAt = monotonicNs();
    const int result = get();
    collected(calledAt, monotonicNs());
    return result;
  }

  static int64_t monotonicNs();

 private:
  static void sleepUntil(int64_t when);

  int64_t period_;
  int64_t due_ = 0;  // the next publication's expected time; 0: not known
};

}  // namespace host
