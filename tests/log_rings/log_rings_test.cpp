// Unit tests of the log rings on one thread: numbering, record layout, size limits, wrapping,
// overwriting, partial copies, level checks and reset. Time comes from stamps the tests choose.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/log_rings.h"
#include "runtime/plc_main.h"

namespace {

using orvante::logs::append;
using orvante::logs::cursorOf;
using orvante::logs::kMaxBody;
using orvante::logs::kRingSize;
using orvante::logs::ringByte;
using orvante::logs::Stamp;

Stamp stampAt(uint32_t tick) { return Stamp{tick, IEC_TIME{int32_t(1000 + tick), int32_t(tick % 1000) * 1000000}}; }

std::string bodyOf(uint32_t size, char seed) {
  std::string s(size, '\0');
  for (uint32_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 8));
  return s;
}

struct Read {
  uint32_t result;
  std::string body;
  uint32_t tick, sec, nsec;
};

constexpr uint32_t kUntouched = 0xA5A5A5A5;

Read readMessage(uint32_t level, uint32_t id, uint32_t max_size = kRingSize) {
  Read r{0, std::string(max_size, '\x5A'), kUntouched, kUntouched, kUntouched};
  r.result = GetLogMessage(level, id, r.body.data(), max_size, &r.tick, &r.sec, &r.nsec);
  r.body.resize(std::min(r.result, max_size));
  return r;
}

class LogRings : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogCount();
    orvante::logs::setReadHookForTest(nullptr);
  }
  void TearDown() override { orvante::logs::setReadHookForTest(nullptr); }
};

TEST_F(LogRings, NothingFoundAfterResetOnAnyLevel) {
  for (uint32_t level = 0; level < 4; ++level) ASSERT_EQ(append(level, "old", 3, stampAt(1)), 1);
  ResetLogCount();
  for (uint32_t level = 0; level < 4; ++level) {
    EXPECT_EQ(GetLogCount(level), 0u);
    for (uint32_t id : {0u, 1u, 818u, 0xFFFFFFFFu}) {
      Read r = readMessage(level, id);
      EXPECT_EQ(r.result, 0u) << "level " << level << " id " << id;
      EXPECT_EQ(r.tick, kUntouched);
    }
  }
}

TEST_F(LogRings, FirstMessageIsNumberZeroAtOffsetZeroWithLittleEndianTrailer) {
  const std::string body = bodyOf(37, 'a');
  const Stamp st{0x01020304, IEC_TIME{-2, 7000000}};
  ASSERT_EQ(append(LOG_WARNING, body.data(), 37, st), 1);
  EXPECT_EQ(GetLogCount(LOG_WARNING), 1u);
  EXPECT_EQ(cursorOf(LOG_WARNING), (uint64_t{1} << 32) | (37 + 20));

  for (uint32_t i = 0; i < 37; ++i) ASSERT_EQ(ringByte(LOG_WARNING, i), uint8_t(body[i])) << i;
  const uint8_t trailer[20] = {0, 0, 0, 0,  37, 0, 0, 0,  4, 3, 2, 1,
                               0xFE, 0xFF, 0xFF, 0xFF,  0xC0, 0xCF, 0x6A, 0x00};
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(ringByte(LOG_WARNING, 37 + i), trailer[i]) << "trailer byte " << i;

  Read r = readMessage(LOG_WARNING, 0);
  EXPECT_EQ(r.result, 37u);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.tick, 0x01020304u);
  EXPECT_EQ(int32_t(r.sec), -2);
  EXPECT_EQ(r.nsec, 7000000u);
}

TEST_F(LogRings, BodySizeLimit) {
  struct Case {
    uint32_t level, size;
    int result;
  } cases[] = {{LOG_INFO, kMaxBody, 1}, {LOG_INFO, kMaxBody + 1, 0}, {LOG_CRITICAL, kMaxBody + 1, 0},
               {LOG_DEBUG, 0xFFFFFFFFu, 0}, {LOG_WARNING, 0, 1}};
  const std::string big = bodyOf(kMaxBody + 1, 'q');
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + " size " + std::to_string(c.size));
    ResetLogCount();
    // A refused size never reads the body: a short buffer is enough.
    const char* buf = c.size <= big.size() ? big.data() : "x";
    ASSERT_EQ(append(c.level, buf, c.size, stampAt(9)), c.result);
    if (c.result == 1) {
      EXPECT_EQ(GetLogCount(c.level), 1u);
      Read r = readMessage(c.level, 0);
      EXPECT_EQ(r.result, c.size);
      EXPECT_EQ(r.body, big.substr(0, c.size));
      EXPECT_EQ(r.tick, 9u);
      continue;
    }
    for (uint32_t level = 1; level < 4; ++level) EXPECT_EQ(GetLogCount(level), 0u);
    ASSERT_EQ(GetLogCount(LOG_CRITICAL), 1u);
    Read r = readMessage(LOG_CRITICAL, 0);
    EXPECT_EQ(r.result, 32u);
    EXPECT_EQ(r.body, std::string("Logging error : message too big", 32));
    EXPECT_EQ(r.body.back(), '\0');
    EXPECT_EQ(r.tick, 9u);
  }
}

// Records placed so that the body, the trailer or exactly their boundary meet the ring end.
TEST_F(LogRings, RecordsAcrossTheRingEndReadBackIdentical) {
  const uint32_t kBody = 50;
  for (uint32_t before_end : {1u, 7u, 49u, 50u, 51u, 55u, 69u, 70u, 71u, 90u}) {
    SCOPED_TRACE("record starts " + std::to_string(before_end) + " bytes before the end");
    ResetLogCount();
    // Fill up to (ring end - before_end) with two records of at most kMaxBody bytes each.
    const uint32_t fill = kRingSize - before_end;
    const uint32_t first = fill / 2 - 20, second = fill - fill / 2 - 20;
    ASSERT_EQ(append(LOG_INFO, bodyOf(first, 'f').data(), first, stampAt(1)), 1);
    ASSERT_EQ(append(LOG_INFO, bodyOf(second, 's').data(), second, stampAt(2)), 1);
    ASSERT_EQ(uint32_t(cursorOf(LOG_INFO)) % kRingSize, fill);

    const std::string body = bodyOf(kBody, char(before_end));
    ASSERT_EQ(append(LOG_INFO, body.data(), kBody, stampAt(77)), 1);
    Read r = readMessage(LOG_INFO, 2);
    EXPECT_EQ(r.result, kBody);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.tick, 77u);
    EXPECT_EQ(r.sec, 1077u);
    EXPECT_EQ(r.nsec, 77000000u);
    // The 70 bytes of the new record take the first bytes of message 0 unless the record
    // ends before the ring end; message 1 is untouched either way.
    EXPECT_EQ(readMessage(LOG_INFO, 0).result, before_end >= 70 ? first : 0u);
    EXPECT_EQ(readMessage(LOG_INFO, 1).result, second);
  }
}

TEST_F(LogRings, SmallBufferGetsThePrefixAndTheFullLength) {
  const std::string body = bodyOf(300, 'm');
  ASSERT_EQ(append(LOG_DEBUG, body.data(), 300, stampAt(5)), 1);
  for (uint32_t max_size : {0u, 1u, 17u, 299u, 300u, 301u}) {
    SCOPED_TRACE("max_size " + std::to_string(max_size));
    std::string buf(max_size + 8, '\x5A');
    uint32_t tick = 0;
    EXPECT_EQ(GetLogMessage(LOG_DEBUG, 0, buf.data(), max_size, &tick, nullptr, nullptr), 300u);
    const uint32_t copied = std::min(max_size, 300u);
    EXPECT_EQ(buf.substr(0, copied), body.substr(0, copied));
    EXPECT_EQ(buf.substr(copied), std::string(buf.size() - copied, '\x5A')) << "written past the copy";
    EXPECT_EQ(tick, 5u);
  }
}

TEST_F(LogRings, NullBufferAndOutputsAreSkipped) {
  ASSERT_EQ(append(LOG_INFO, "abcdef", 6, stampAt(3)), 1);
  EXPECT_EQ(GetLogMessage(LOG_INFO, 0, nullptr, 6, nullptr, nullptr, nullptr), 6u);
}

TEST_F(LogRings, NumbersAtOrAboveTheCountAreAbsent) {
  for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(append(LOG_INFO, "abc", 3, stampAt(i)), 1);
  for (uint32_t id : {3u, 4u, 1000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    Read r = readMessage(LOG_INFO, id);
    EXPECT_EQ(r.result, 0u) << id;
    EXPECT_EQ(r.tick, kUntouched) << id;
  }
  EXPECT_EQ(readMessage(LOG_INFO, 2).result, 3u);
}

TEST_F(LogRings, OverwrittenMessagesAbsentNewestFound) {
  // 100-byte bodies take 120 bytes each: the ring holds the newest 136 (16320 bytes).
  const uint32_t total = 300, kept = kRingSize / 120;
  for (uint32_t i = 0; i < total; ++i)
    ASSERT_EQ(append(LOG_DEBUG, bodyOf(100, char(i)).data(), 100, stampAt(i)), 1);
  EXPECT_EQ(GetLogCount(LOG_DEBUG), total);
  for (uint32_t id = 0; id < total; ++id) {
    Read r = readMessage(LOG_DEBUG, id);
    if (id < total - kept) {
      EXPECT_EQ(r.result, 0u) << id;
      EXPECT_EQ(r.tick, kUntouched) << id;
    } else {
      EXPECT_EQ(r.result, 100u) << id;
      EXPECT_EQ(r.body, bodyOf(100, char(id))) << id;
      EXPECT_EQ(r.tick, id);
    }
  }
}

// The oldest record lost the first bytes of its body to a newer record, while its trailer is
// still in place: it must not be returned as if it were whole.
TEST_F(LogRings, PartlyOverwrittenBodyWithSurvivingTrailerIsAbsent) {
  ASSERT_EQ(append(LOG_WARNING, bodyOf(8000, 'a').data(), 8000, stampAt(1)), 1);
  ASSERT_EQ(append(LOG_WARNING, bodyOf(8000, 'b').data(), 8000, stampAt(2)), 1);
  ASSERT_EQ(append(LOG_WARNING, bodyOf(400, 'c').data(), 400, stampAt(3)), 1);
  // 16460 bytes were reserved: the third record took the first 76 bytes of message 0, whose
  // trailer at offset 8000 still carries number 0 and length 8000.
  EXPECT_EQ(ringByte(LOG_WARNING, 8000), 0u);
  EXPECT_EQ(ringByte(LOG_WARNING, 8004) | ringByte(LOG_WARNING, 8005) << 8, 8000);
  Read r = readMessage(LOG_WARNING, 0);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.tick, kUntouched);
  EXPECT_EQ(readMessage(LOG_WARNING, 1).body, bodyOf(8000, 'b'));
  EXPECT_EQ(readMessage(LOG_WARNING, 2).body, bodyOf(400, 'c'));
}

// Records appended between the copy and its check, reserving `bytes` more of the ring.
uint32_t g_hookBytes = 0;
bool g_hookFired = false;
void appendDuringCopy(uint32_t level) {
  if (g_hookFired) return;
  g_hookFired = true;
  uint32_t left = g_hookBytes;
  while (left > 0) {
    // Records of at most 8000 bytes, the last one never shorter than a bare trailer.
    const uint32_t body = left <= 8020 ? left - 20 : std::min<uint32_t>(8000, left - 40);
    append(level, bodyOf(body, 'z').data(), body, stampAt(999));
    left -= body + 20;
  }
}

TEST_F(LogRings, BodyOverwrittenDuringTheCopyIsReportedAbsent) {
  // Message 0: 100 bytes at linear 0..99, trailer to 119. Newer reservations reach its body's
  // first byte once more than 16384 - 120 bytes follow it.
  struct Case {
    uint32_t bytes;
    bool found;
  } cases[] = {{20, true}, {8000, true}, {kRingSize - 120, true}, {kRingSize - 119, false}, {kRingSize, false}};
  orvante::logs::setReadHookForTest(appendDuringCopy);
  for (const Case& c : cases) {
    SCOPED_TRACE("bytes appended during the copy: " + std::to_string(c.bytes));
    ResetLogCount();
    ASSERT_EQ(append(LOG_INFO, bodyOf(100, 'k').data(), 100, stampAt(4)), 1);
    g_hookBytes = c.bytes;
    g_hookFired = false;
    Read r = readMessage(LOG_INFO, 0);
    ASSERT_TRUE(g_hookFired);
    if (c.found) {
      EXPECT_EQ(r.result, 100u);
      EXPECT_EQ(r.body, bodyOf(100, 'k'));
      EXPECT_EQ(r.tick, 4u);
    } else {
      EXPECT_EQ(r.result, 0u);
      EXPECT_EQ(r.tick, kUntouched);
      EXPECT_EQ(r.sec, kUntouched);
      EXPECT_EQ(r.nsec, kUntouched);
    }
  }
}

// A writer stalls after its reservation while newer records lap it; its late copy lands in the
// newest record. No reader may get that damaged record, neither while the late writer is still
// copying nor afterwards; appends after it are found again.
TEST_F(LogRings, WriterLappedDuringItsCopyNeverExposesDamagedRecords) {
  struct Case {
    uint32_t newerBodies;  // 6000-byte records appended while the writer stalls
    bool lapped;
  } cases[] = {{1, false}, {2, false}, {3, true}, {4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.newerBodies) + " newer records");
    ResetLogCount();
    const orvante::logs::Reservation stalled = orvante::logs::reserve(LOG_INFO, 100);
    for (uint32_t i = 0; i < c.newerBodies; ++i)
      ASSERT_EQ(append(LOG_INFO, bodyOf(6000, char('a' + i)).data(), 6000, stampAt(10 + i)), 1);
    const uint32_t newest = c.newerBodies;
    // While the stalled writer has not finished, nothing of the level is handed out.
    EXPECT_EQ(readMessage(LOG_INFO, newest).result, 0u);

    orvante::logs::complete(stalled, bodyOf(100, 'X').data(), stampAt(9));
    EXPECT_EQ(GetLogCount(LOG_INFO), newest + 1);
    for (uint32_t id = 0; id <= newest; ++id) {
      Read r = readMessage(LOG_INFO, id);
      if (c.lapped) {
        EXPECT_EQ(r.result, 0u) << "message " << id;
      } else {
        EXPECT_EQ(r.body, id == 0 ? bodyOf(100, 'X') : bodyOf(6000, char('a' + id - 1))) << id;
      }
    }
    const std::string later = bodyOf(64, 'L');
    ASSERT_EQ(append(LOG_INFO, later.data(), 64, stampAt(50)), 1);
    Read r = readMessage(LOG_INFO, newest + 1);
    EXPECT_EQ(r.result, 64u);
    EXPECT_EQ(r.body, later);
  }
}

TEST_F(LogRings, EmptyBodyStoresItsStampButReturnsZero) {
  ASSERT_EQ(append(LOG_INFO, "", 0, stampAt(42)), 1);
  EXPECT_EQ(GetLogCount(LOG_INFO), 1u);
  Read found = readMessage(LOG_INFO, 0);
  EXPECT_EQ(found.result, 0u);
  EXPECT_EQ(found.tick, 42u);
  EXPECT_EQ(found.sec, 1042u);
  EXPECT_EQ(found.nsec, 42000000u);
  Read absent = readMessage(LOG_INFO, 1);
  EXPECT_EQ(absent.tick, kUntouched);
}

TEST_F(LogRings, LevelsDoNotInterfere) {
  const std::string critical = bodyOf(60, 'C');
  ASSERT_EQ(append(LOG_CRITICAL, critical.data(), 60, stampAt(11)), 1);
  for (uint32_t i = 0; i < 2000; ++i)
    ASSERT_EQ(append(LOG_DEBUG, bodyOf(90, char(i)).data(), 90, stampAt(i)), 1);
  EXPECT_EQ(GetLogCount(LOG_CRITICAL), 1u);
  EXPECT_EQ(GetLogCount(LOG_WARNING), 0u);
  EXPECT_EQ(GetLogCount(LOG_INFO), 0u);
  EXPECT_EQ(GetLogCount(LOG_DEBUG), 2000u);
  Read r = readMessage(LOG_CRITICAL, 0);
  EXPECT_EQ(r.body, critical);
  EXPECT_EQ(r.tick, 11u);
}

TEST_F(LogRings, OnlyTheLowEightBitsOfTheLevelCountAndOnlyFourLevelsExist) {
  struct Case {
    uint32_t level;
    int ring;  // -1: refused
  } cases[] = {{4, -1}, {5, -1}, {0xFF, -1}, {0x1FF, -1}, {0xFFFFFFFF, -1}, {0x100, 0}, {0x203, 3}, {0xABCD01, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    ResetLogCount();
    EXPECT_EQ(LogMessage(c.level, "hello", 5), c.ring >= 0 ? 1 : 0);
    for (uint32_t ring = 0; ring < 4; ++ring)
      EXPECT_EQ(GetLogCount(ring), int(ring) == c.ring ? 1u : 0u) << "ring " << ring;
    EXPECT_EQ(GetLogCount(c.level), c.ring >= 0 ? 1u : 0u);
    char buf[8];
    EXPECT_EQ(GetLogMessage(c.level, 0, buf, sizeof buf, nullptr, nullptr, nullptr), c.ring >= 0 ? 5u : 0u);
    // Too big at a level that does not exist reaches no ring either.
    if (c.ring < 0) {
      EXPECT_EQ(LogMessage(c.level, "x", kMaxBody + 1), 0);
      EXPECT_EQ(GetLogCount(LOG_CRITICAL), 0u);
    }
  }
}

TEST_F(LogRings, NullBodyWithSizeIsRefused) {
  EXPECT_EQ(LogMessage(LOG_INFO, nullptr, 5), 0);
  EXPECT_EQ(GetLogCount(LOG_INFO), 0u);
  EXPECT_EQ(LogMessage(LOG_INFO, nullptr, 0), 1);
  EXPECT_EQ(GetLogCount(LOG_INFO), 1u);
}

TEST_F(LogRings, ResetStartsNumberingAndPlacementAgain) {
  for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(append(LOG_INFO, "before", 6, stampAt(i)), 1);
  ResetLogCount();
  EXPECT_EQ(cursorOf(LOG_INFO), 0u);
  ASSERT_EQ(append(LOG_INFO, "after!!", 7, stampAt(50)), 1);
  EXPECT_EQ(cursorOf(LOG_INFO), (uint64_t{1} << 32) | 27);
  Read r = readMessage(LOG_INFO, 0);
  EXPECT_EQ(r.result, 7u);
  EXPECT_EQ(r.body, "after!!");
  EXPECT_EQ(r.tick, 50u);
  EXPECT_EQ(readMessage(LOG_INFO, 1).result, 0u);
}

// LogMessage stamps with the cycle number and the wall clock (millisecond resolution).
TEST_F(LogRings, LogMessageStampsWithTickAndWallClock) {
  std::atomic_ref<uint32_t>(__tick).store(1234, std::memory_order_relaxed);
  const int64_t before = std::time(nullptr);
  ASSERT_EQ(LogMessage(LOG_INFO, "stamp", 5), 1);
  const int64_t after = std::time(nullptr);
  std::atomic_ref<uint32_t>(__tick).store(0, std::memory_order_relaxed);
  Read r = readMessage(LOG_INFO, 0);
  EXPECT_EQ(r.result, 5u);
  EXPECT_EQ(r.tick, 1234u);
  EXPECT_GE(int64_t(int32_t(r.sec)), before - 2);
  EXPECT_LE(int64_t(int32_t(r.sec)), after + 2);
  EXPECT_LT(r.nsec, 1000000000u);
  EXPECT_EQ(r.nsec % 1000000u, 0u);
}

}  // namespace
