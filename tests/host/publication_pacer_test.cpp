// The debug thread's pacing with the cycle's publications, on a simulated clock: where its
// calls of GetDebugData begin against the publications they collect.
// Single-threaded: the pacer's arithmetic only; nothing sleeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/trace/publication_pacer.h"
#include "orvante/debug_wait.h"

namespace {

using host::PublicationPacer;
constexpr int64_t kPeriod = 20'000'000;
constexpr int64_t kUs = 1'000;

TEST(PublicationPacer, GuessesTheNextPublicationFromHowTheLastCallEnded) {
  PublicationPacer pacer(kPeriod);
  EXPECT_EQ(pacer.nextCall(5 * kUs), 5 * kUs) << "no guess before the first buffer";
  // A call that waited returned when the buffer was published, at 10 ms: the next is due at
  // 30 ms and the call begins the lead before it, but never more than a period from now.
  pacer.collected(0, 10'000 * kUs);
  EXPECT_EQ(pacer.nextCall(10'500 * kUs), 30'000 * kUs - PublicationPacer::kLeadNs);
  EXPECT_EQ(pacer.nextCall(29'950 * kUs), 29'950 * kUs) << "inside the lead: at once";
  EXPECT_EQ(pacer.nextCall(0), kPeriod) << "at most a period ahead";
  // A call at 30.2 ms found the buffer already there: the publication came before it, so the
  // guess moves earlier by half the lead.
  pacer.collected(30'200 * kUs, 30'201 * kUs);
  EXPECT_EQ(pacer.nextCall(30'300 * kUs), 50'000 * kUs - PublicationPacer::kLeadNs * 3 / 2);
  // A call at 42 ms, before that guess came round (the buffer was given back late):
  // found waiting again, so the publication after it is due at most a period after 52 ms.
  pacer.collected(42'000 * kUs, 42'001 * kUs);
  EXPECT_EQ(pacer.nextCall(42'100 * kUs), 62'000 * kUs - PublicationPacer::kLeadNs * 3 / 2);

  PublicationPacer unpaced(0);
  unpaced.collected(0, 10'000 * kUs);
  EXPECT_EQ(unpaced.nextCall(10'001 * kUs), 10'001 * kUs) << "no period, no pacing";
}

// A cycle that publishes on a grid with jitter; a host whose sleeps end `oversleep` late.
// Returns, per publication, how long before it the call began (negative: after it).
std::vector<int64_t> simulate(int64_t oversleep, const std::vector<int64_t>& jitter) {
  PublicationPacer pacer(kPeriod);
  std::vector<int64_t> lead;
  int64_t now = 0;
  for (size_t k = 0; k < jitter.size(); ++k) {
    const int64_t published = int64_t(k + 1) * kPeriod + 30 * kUs + jitter[k];
    const int64_t wanted = pacer.nextCall(now);
    const int64_t called = wanted > now ? wanted + oversleep : now;
    const int64_t returned = called < published ? published : called + 1 * kUs;
    pacer.collected(called, returned);
    lead.push_back(published - called);
    now = returned + 20 * kUs;  // decoding the buffer and giving it back
  }
  return lead;
}

TEST(PublicationPacer, CallsWatchForThePublicationAndNeverSleepThroughIt) {
  std::vector<int64_t> jitter;
  for (int k = 0; k < 200; ++k) jitter.push_back(((k * 37) % 81 - 40) * kUs);  // +-40 us
  for (int64_t oversleep : {int64_t{0}, 30 * kUs, 60 * kUs, 150 * kUs, 2'000 * kUs}) {
    SCOPED_TRACE(oversleep);
    const std::vector<int64_t> lead = simulate(oversleep, jitter);
    int watched = 0;
    for (size_t k = 1; k < lead.size(); ++k) {
      // Begun so early that the watch ends before the publication: the cycle would wake a
      // sleeper. Never, whatever the jitter and the lateness of the sleeps.
      EXPECT_LT(lead[k], int64_t{ORVANTE_PUBLICATION_WATCH_NS}) << "publication " << k;
      if (lead[k] > 0) ++watched;
    }
    // Sleeps that end within the lead watch for every publication after the first; later
    // ones keep finding the buffer waiting, and the guess keeps moving back to catch one.
    if (oversleep < PublicationPacer::kLeadNs - 40 * kUs) {
      EXPECT_EQ(watched, int(lead.size()) - 1);
    } else if (oversleep < 2 * PublicationPacer::kLeadNs) {
      EXPECT_GE(watched, int(lead.size()) / 4);
    }
  }
}

}  // namespace
