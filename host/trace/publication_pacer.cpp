// The debug thread's pacing with the cycle's publications (see publication_pacer.h).
// Threads: the one debug thread that owns the pacer.
#include "host/trace/publication_pacer.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "orvante/debug_wait.h"

namespace host {

static_assert(PublicationPacer::kLeadNs * 3 <= ORVANTE_PUBLICATION_WATCH_NS,
              "the watch covers the lead and a publication twice as late");

PublicationPacer::PublicationPacer(uint64_t periodNs) : period_(int64_t(periodNs)) {
  // A sleep of this thread ends within a microsecond of its time, not the default 50 us later:
  // the lead is only 100 us.
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
}

int64_t PublicationPacer::nextCall(int64_t now) const {
  if (due_ == 0 || period_ <= 0) return now;
  // Never further ahead than one period: a guess that far out is stale.
  return std::clamp(due_ - kLeadNs, now, now + period_);
}

void PublicationPacer::collected(int64_t calledAt, int64_t returnedAt) {
  if (period_ <= 0) return;
  if (returnedAt - calledAt > kFoundAtOnceNs) {
    // Watched (or slept) until the signal: the publication came at returnedAt.
    due_ = returnedAt + period_;
    return;
  }
  // The buffer was already there: the publication came before the call, so the next one is due
  // at most a period after the call. Each such call moves the guess earlier by half the lead,
  // until a call comes in time to watch and anchors it again.
  const int64_t latest = calledAt + period_;
  due_ = (due_ == 0 ? latest : std::min(due_ + period_, latest)) - kLeadNs / 2;
}

int64_t PublicationPacer::monotonicNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void PublicationPacer::sleepUntil(int64_t when) {
  timespec t{};
  t.tv_sec = when / 1'000'000'000;
  t.tv_nsec = when % 1'000'000'000;
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

}  // namespace host
