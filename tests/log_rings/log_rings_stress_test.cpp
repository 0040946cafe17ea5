// Concurrency test of the log rings: writer threads append self-checking messages to shared
// levels while reader threads read them back by number. Every message a reader gets must be
// whole and belong to the number it asked for; afterwards the counts must add up and the
// messages left in each ring must form a chain of whole records back to where the ring ends
// (or to where a lapped writer broke the chain).
// Run time: ORVANTE_LOG_STRESS_MS (default 400 ms). Meant to run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "runtime/log_rings.h"
#include "tests/support/log_bodies.h"

namespace {

using orvante::logs::append;
using orvante::logs::kLevels;
using orvante::logs::Stamp;

int runMilliseconds() {
  const char* env = std::getenv("ORVANTE_LOG_STRESS_MS");
  const int ms = env ? std::atoi(env) : 0;
  return ms > 0 ? ms : 400;
}

// The stamp names the writer and its sequence number as well, so a reader also sees when a
// trailer and a body of different records were put together.
Stamp stampFor(uint32_t writer, uint32_t seq) { return Stamp{writer, IEC_TIME{int32_t(seq), 0}}; }

uint32_t levelFor(uint32_t writer, uint32_t seq) { return (writer + seq / 7) % kLevels; }

constexpr uint32_t kLargestBody = 5999;  // the largest size logtest::bodySizeFor gives

uint32_t ringWord(uint32_t level, uint32_t position) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; ++i) v |= uint32_t{orvante::logs::ringByte(level, position + i)} << (8 * i);
  return v;
}

// True when the trailer at linear position `trailerAt` is the bare trailer a lapped writer
// appends to break the chain: it carries the number the walk expects there (`id`) and a length
// no record has. Everything behind it is absent by design.
bool isChainBreak(uint32_t level, uint32_t trailerAt, uint32_t id) {
  return ringWord(level, trailerAt) == id && ringWord(level, trailerAt + 4) == 0xFFFFFFFFu;
}

struct ReaderTally {
  uint64_t reads = 0, found = 0, bad = 0;
};

TEST(LogRingsStress, ConcurrentWritersAndReadersSeeOnlyWholeMessages) {
  constexpr uint32_t kWriters = 6, kReaders = 4;
  ResetLogCount();
  std::atomic<bool> stop{false};
  std::vector<uint64_t> appended(kWriters * kLevels, 0);  // [writer * kLevels + level]
  std::vector<ReaderTally> tallies(kReaders);

  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::vector<char> body;
      for (uint32_t seq = 0; !stop.load(std::memory_order_relaxed); ++seq) {
        const uint32_t level = levelFor(w, seq);
        logtest::makeBody(w, seq, logtest::bodySizeFor(w, seq), body);
        if (append(level, body.data(), uint32_t(body.size()), stampFor(w, seq)) == 1)
          ++appended[w * kLevels + level];
        // Short pauses give readers moments in which no append is in flight.
        if (seq % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  for (uint32_t r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(r + 1);
      std::vector<char> buf(orvante::logs::kRingSize);
      ReaderTally& t = tallies[r];
      while (!stop.load(std::memory_order_relaxed)) {
        const uint32_t level = rng() % kLevels;
        const uint32_t count = GetLogCount(level);
        // Mostly recent numbers, sometimes far back (overwritten) or not yet written.
        const uint32_t back = rng() % 8 == 0 ? rng() % 1000 : rng() % 40;
        const uint32_t id = count - 1 - back + (rng() % 16 == 0 ? 3 : 0);
        uint32_t tick = 0, sec = 0, nsec = 0;
        const uint32_t len = GetLogMessage(level, id, buf.data(), uint32_t(buf.size()), &tick, &sec, &nsec);
        ++t.reads;
        if (len == 0) continue;
        ++t.found;
        logtest::Decoded d;
        if (!logtest::checkBody(buf.data(), len, d) || d.writer != tick || d.seq != sec ||
            levelFor(d.writer, d.seq) != level)
          ++t.bad;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(runMilliseconds()));
  stop.store(true);
  for (auto& th : threads) th.join();

  ReaderTally total;
  for (const auto& t : tallies) {
    total.reads += t.reads;
    total.found += t.found;
    total.bad += t.bad;
  }
  uint64_t appendedTotal = 0;
  for (uint64_t n : appended) appendedTotal += n;
  std::printf("%llu appends; %llu reads, %llu found\n", (unsigned long long)appendedTotal,
              (unsigned long long)total.reads, (unsigned long long)total.found);
  EXPECT_EQ(total.bad, 0u) << "torn or foreign messages among " << total.found << " found";
  EXPECT_GT(total.found, 0u) << "no read succeeded in " << total.reads << " attempts";

  // Quiescent: counts add up, and each ring holds an unbroken run of whole records from the
  // newest back, each writer's messages in the order it wrote them.
  std::vector<char> buf(orvante::logs::kRingSize);
  for (uint32_t level = 0; level < kLevels; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    uint64_t sum = 0;
    for (uint32_t w = 0; w < kWriters; ++w) sum += appended[w * kLevels + level];
    const uint32_t count = GetLogCount(level);
    ASSERT_EQ(uint64_t(count), sum);
    std::map<uint32_t, uint32_t> lastSeq;  // writer -> seq of its newer message
    uint32_t bytes = 0, found = 0;
    bool broken = false;
    for (uint32_t id = count - 1; id < count; --id) {
      uint32_t tick = 0, sec = 0, nsec = 0;
      const uint32_t len = GetLogMessage(level, id, buf.data(), uint32_t(buf.size()), &tick, &sec, &nsec);
      if (len == 0) {
        // Absent only because it no longer fits behind the newer records (no body of this
        // test exceeds kLargestBody), or because a writer that stalled while more than a ring's
        // worth of newer records was reserved broke the chain there (a loaded machine, or
        // TSan, makes that happen); either way so is every older message.
        const uint32_t trailerAt =
            static_cast<uint32_t>(orvante::logs::cursorOf(level)) - orvante::logs::kTrailerSize - bytes;
        broken = isChainBreak(level, trailerAt, id);
        if (!broken) {
          EXPECT_GT(bytes + kLargestBody + 20, orvante::logs::kRingSize) << "message " << id;
        }
        for (uint32_t older = id - 1; older < count && older + 3 > id; --older)
          EXPECT_EQ(GetLogMessage(level, older, buf.data(), uint32_t(buf.size()), nullptr, nullptr, nullptr), 0u);
        break;
      }
      logtest::Decoded d;
      ASSERT_TRUE(logtest::checkBody(buf.data(), len, d)) << "message " << id;
      ASSERT_EQ(d.writer, tick);
      ASSERT_EQ(d.seq, sec);
      auto it = lastSeq.find(d.writer);
      if (it != lastSeq.end()) {
        ASSERT_LT(d.seq, it->second) << "writer " << d.writer << " out of order";
      }
      lastSeq[d.writer] = d.seq;
      bytes += len + 20;
      ++found;
    }
    ASSERT_LE(bytes, orvante::logs::kRingSize);
    if (count > 0 && !broken) {
      EXPECT_GT(found, 0u);
    }
  }
}

}  // namespace
