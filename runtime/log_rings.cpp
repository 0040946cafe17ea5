// The log rings: four levels, each a cursor, a completion counter and a ring of 16384 bytes.
// Writers: any thread (cycle, host, start-up); readers: host threads. No locks anywhere; the
// only read-modify-write operations are the reservation and the completion count.
//
// Records. A record is the body (the writer's bytes, no terminator, no padding) followed by a
// 20-byte little-endian trailer: number, length, tick, tv_sec, tv_nsec. Records lie back to back
// and wrap at the end of the ring. The cursor's upper half is the level's message count (the
// number the next message gets); its lower half is the byte position of the next record,
// counted since load or reset modulo 2^32. The ring offset is that position modulo 16384, so
// every byte of a ring has a linear position, and a byte at linear position L is still in the
// ring as long as the cursor's position P satisfies P - L <= 16384.
//
// Life of a record (writer side):
//   1. reserve: one compare-exchange moves the cursor past the record ([W0], acq_rel);
//   2. copy the body and the trailer without its number, then the number: every ring store is
//      a release store ([W1]), so a reader whose acquire load ([R1]) sees any byte of a writer
//      also sees everything that writer did before it: its reservation, and for the number,
//      which is stored last, the whole record;
//   3. read the cursor with a read-modify-write that leaves it unchanged ([W2], acq_rel): if
//      newer reservations have lapped this record, its bytes may have landed in newer records
//      and the writer breaks the chain (breakChain). Otherwise every later reservation reads
//      the cursor after [W2], so its stores come after this writer's in every byte;
//   4. count the completion ([W3], release).
// A writer is lapped only when it stalls between 1 and 3 while more than a ring's worth of
// newer records is reserved; steps 3 and a) below keep that case from reaching a reader.
//
// A reader accepts message `id` only if all of these hold:
//   a) at the start of the read every reserved record was complete: the completion count read
//      first ([R0], acquire, pairs with [W3]) has reached the cursor's count read next. Writers
//      that are still copying may be arbitrarily old (a stalled thread that newer writers have
//      lapped) and could be writing anywhere in the ring; with none in flight, every later store
//      comes from a writer that reserved past the cursor the reader holds;
//   b) walking back from the newest record, every trailer carries the number one below its
//      successor's (it is the record the chain says it is). The number is loaded first ([R1]),
//      then the rest of the trailer and the body;
//   c) the whole record, body start included, lies within the last 16384 bytes before the
//      cursor read at the start: no newer reservation had reached it then;
//   d) after the body was copied out, a second cursor read shows that still no reservation has
//      reached the body's first byte. Any byte the reader saw from a newer writer makes that
//      writer's reservation visible to this read ([R1] with [W1]).
// A read that fails a) is tried again a few times (with a yield); any other failure reports
// the message absent (0).
//
// Every ring byte is moved by atomic accesses (8-byte words where the ring address is aligned,
// single bytes at the edges), so concurrent writers and readers never race in the C++ sense.
// On the target, release stores and acquire loads are plain moves; [W0], [W2] and [W3] are the
// locked instructions of an append.
#include "runtime/log_rings.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "runtime/plc_main.h"

namespace orvante::logs {
namespace {

constexpr uint32_t kOffsetMask = kRingSize - 1;
constexpr uint32_t kRingWords = kRingSize / 8;
// Stale bytes read 0xFF: a trailer of such bytes carries number 0xFFFFFFFF, which no chain
// reaches in practice, so leftovers of earlier rounds (before load or a reset) are never taken
// for the record a writer is still copying.
constexpr uint64_t kScrubWord = ~uint64_t{0};
// Passes GetLogMessage makes while appends are in flight before it reports absence.
constexpr int kReadAttempts = 16;

constexpr char kTooBigText[] = "Logging error : message too big";
static_assert(sizeof(kTooBigText) == 32, "31 characters and the terminating NUL");

struct alignas(64) Level {
  uint64_t cursor;  // count << 32 | position
  uint32_t completed;          // appends that finished their copy, modulo 2^32
};

struct Rings {
  uint64_t words[kLevels][kRingWords];
};

constexpr Rings scrubbedRings() {
  Rings r{};
  for (auto& ring : r.words)
    for (auto& w : ring) w = kScrubWord;
  return r;
}

// Module-level state: created at load, kept until unload; startPLC/stopPLC never touch it.
Level LogLevels[kLevels] = {};
alignas(64) constinit Rings LogBuff = scrubbedRings();
std::atomic<ReadHook> readHook{nullptr};

inline uint32_t countOf(uint64_t cursor) { return static_cast<uint32_t>(cursor >> 32); }
inline uint32_t positionOf(uint64_t cursor) { return static_cast<uint32_t>(cursor); }

inline std::atomic_ref<uint64_t> cursorRef(uint32_t level) {
  return std::atomic_ref<uint64_t>(LogLevels[level].cursor);
}
inline std::atomic_ref<uint32_t> completedRef(uint32_t level) {
  return std::atomic_ref<uint32_t>(LogLevels[level].completed);
}

inline unsigned char* ringBase(uint32_t level) {
  return reinterpret_cast<unsigned char*>(LogBuff.words[level]);
}

inline void put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}
inline uint32_t get32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline bool wordAligned(const unsigned char* p) {
  return (reinterpret_cast<std::uintptr_t>(p) & 7u) == 0;
}

// One contiguous span into the ring, by release stores [W1]; src is the writer's own memory.
void storeSpan(unsigned char* dst, const unsigned char* src, uint32_t n) {
  for (; n != 0 && !wordAligned(dst); --n)
    std::atomic_ref<unsigned char>(*dst++).store(*src++, std::memory_order_release);
  for (; n >= 8; n -= 8, dst += 8, src += 8) {
    uint64_t w;
    std::memcpy(&w, src, 8);
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(dst)).store(w, std::memory_order_release);
  }
  for (; n != 0; --n) std::atomic_ref<unsigned char>(*dst++).store(*src++, std::memory_order_release);
}

// One contiguous span out of the ring, by acquire loads [R1]; dst is the reader's own memory.
void loadSpan(unsigned char* dst, unsigned char* src, uint32_t n) {
  for (; n != 0 && !wordAligned(src); --n)
    *dst++ = std::atomic_ref<unsigned char>(*src++).load(std::memory_order_acquire);
  for (; n >= 8; n -= 8, dst += 8, src += 8) {
    uint64_t w = std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(src)).load(std::memory_order_acquire);
    std::memcpy(dst, &w, 8);
  }
  for (; n != 0; --n) *dst++ = std::atomic_ref<unsigned char>(*src++).load(std::memory_order_acquire);
}

// n bytes at ring offset `offset`, continuing at the ring's start past its end.
void ringWrite(uint32_t level, uint32_t offset, const unsigned char* src, uint32_t n) {
  offset &= kOffsetMask;
  const uint32_t first = n < kRingSize - offset ? n : kRingSize - offset;
  storeSpan(ringBase(level) + offset, src, first);
  if (first < n) storeSpan(ringBase(level), src + first, n - first);
}

void ringRead(uint32_t level, uint32_t offset, unsigned char* dst, uint32_t n) {
  offset &= kOffsetMask;
  const uint32_t first = n < kRingSize - offset ? n : kRingSize - offset;
  loadSpan(dst, ringBase(level) + offset, first);
  if (first < n) loadSpan(dst + first, ringBase(level), n - first);
}

// Stores a record's bytes into the space its reservation holds: body and trailer without its
// number, then the number, which publishes the rest.
void writeRecord(uint32_t level, uint32_t start, const unsigned char* body, uint32_t size,
                 const unsigned char* trailer) {
  ringWrite(level, start, body, size);
  ringWrite(level, start + size + 4, trailer + 4, kTrailerSize - 4);
  ringWrite(level, start + size, trailer, 4);
}

// Called by a writer that newer reservations lapped while it was copying: its late bytes may
// have landed in newer records. It appends a bare trailer that takes no message number and
// cannot be walked past (its length is impossible), so every record older than it, the damaged
// ones included, reads as absent. The newest record itself is then lost as well; the next
// appends chain on normally. Returns the linear position of that trailer.
uint32_t breakChain(uint32_t level) {
  auto cursor = cursorRef(level);
  uint64_t old = cursor.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    next = uint64_t{countOf(old)} << 32 | uint32_t(positionOf(old) + kTrailerSize);
  } while (!cursor.compare_exchange_strong(old, next, std::memory_order_acq_rel, std::memory_order_relaxed));
  unsigned char trailer[kTrailerSize];
  std::memset(trailer, 0xFF, sizeof trailer);
  put32(trailer, countOf(old) - 1);  // where the walk expects the newest record's trailer
  writeRecord(level, positionOf(old), nullptr, 0, trailer);
  return positionOf(old);
}

}  // namespace

Reservation reserve(uint32_t level, uint32_t size) {
  auto cursor = cursorRef(level);
  uint64_t old = cursor.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    next = uint64_t{countOf(old) + 1} << 32 | uint32_t(positionOf(old) + size + kTrailerSize);
  } while (!cursor.compare_exchange_strong(old, next, std::memory_order_acq_rel,  // [W0]
                                           std::memory_order_relaxed));
  return Reservation{level, positionOf(old), countOf(old), size};
}

void complete(const Reservation& r, const char* body, const Stamp& stamp) {
  unsigned char trailer[kTrailerSize];
  put32(trailer, r.number);
  put32(trailer + 4, r.size);
  put32(trailer + 8, stamp.tick);
  put32(trailer + 12, static_cast<uint32_t>(stamp.time.tv_sec));
  put32(trailer + 16, static_cast<uint32_t>(stamp.time.tv_nsec));
  writeRecord(r.level, r.start, reinterpret_cast<const unsigned char*>(body), r.size, trailer);

  // [W2] The latest cursor, read by an RMW so that every reservation after it is ordered
  // after the stores above. The chain-breaking trailer is checked the same way, should its
  // writer stall and be lapped in turn.
  for (uint32_t written = r.start;;) {
    const uint64_t now = cursorRef(r.level).fetch_add(0, std::memory_order_acq_rel);
    if (positionOf(now) - written <= kRingSize) break;
    written = breakChain(r.level);
  }
  completedRef(r.level).fetch_add(1, std::memory_order_release);  // [W3] pairs with [R0]
}

namespace {

struct Found {
  uint32_t bodyStart;  // linear position
  uint32_t length;
  uint32_t tick, sec, nsec;
};

enum class Lookup { found, absent };

// Locates message `id` by the rules a) to c) against the cursor `c1`.
Lookup locate(uint32_t level, uint64_t c1, uint32_t id, Found& out) {
  const uint32_t count = countOf(c1);
  const uint32_t pos = positionOf(c1);
  // Records back from the newest one to `id`; a ring holds at most 819 records.
  const uint32_t steps = count - 1 - id;
  if (steps >= kRingSize / kTrailerSize) return Lookup::absent;

  uint32_t expected = count;
  uint32_t trailerAt = pos - kTrailerSize;  // linear position of the current trailer
  for (uint32_t i = 0;; ++i) {
    --expected;
    if (pos - trailerAt > kRingSize) return Lookup::absent;  // c) trailer already reached
    unsigned char t[kTrailerSize];
    ringRead(level, trailerAt, t, 4);
    if (get32(t) != expected) return Lookup::absent;  // b) overwritten or not yet written
    ringRead(level, trailerAt + 4, t + 4, kTrailerSize - 4);
    const uint32_t length = get32(t + 4);
    if (length > kMaxBody) return Lookup::absent;  // cannot come from a writer
    if (i == steps) {
      const uint32_t bodyStart = trailerAt - length;
      if (pos - bodyStart > kRingSize) return Lookup::absent;  // c) body start reached
      out = Found{bodyStart, length, get32(t + 8), get32(t + 12), get32(t + 16)};
      return Lookup::found;
    }
    trailerAt -= length + kTrailerSize;
  }
}

}  // namespace

int append(uint32_t level, const char* buf, uint32_t size, const Stamp& stamp) {
  level &= 0xFFu;
  // Only four rings exist: any other level is refused before it can index anything.
  if (level >= kLevels) return 0;
  if (size > kMaxBody) {
    complete(reserve(LOG_CRITICAL, sizeof(kTooBigText)), kTooBigText, stamp);
    return 0;
  }
  // No bytes to copy from: refused rather than read through a null pointer.
  if (buf == nullptr && size != 0) return 0;
  complete(reserve(level, size), buf, stamp);
  return 1;
}

uint64_t cursorOf(uint32_t level) { return cursorRef(level & 3u).load(std::memory_order_acquire); }

uint8_t ringByte(uint32_t level, uint32_t offset) {
  return std::atomic_ref<unsigned char>(ringBase(level & 3u)[offset & kOffsetMask])
      .load(std::memory_order_relaxed);
}

void setReadHookForTest(ReadHook hook) { readHook.store(hook, std::memory_order_relaxed); }

}  // namespace orvante::logs

using namespace orvante::logs;

int LogMessage(uint32_t level, const char* buf, uint32_t size) {
  Stamp stamp;
  stamp.tick = std::atomic_ref<uint32_t>(__tick).load(std::memory_order_relaxed);
  PLC_GetTime(&stamp.time);
  return append(level, buf, size, stamp);
}

uint32_t GetLogCount(uint32_t level) {
  level &= 0xFFu;
  if (level >= kLevels) return 0;
  return static_cast<uint32_t>(cursorOf(level) >> 32);
}

uint32_t GetLogMessage(uint32_t level, uint32_t msg_id, char* buf, uint32_t max_size,
                       uint32_t* out_tick, uint32_t* out_sec, uint32_t* out_nsec) {
  level &= 0xFFu;
  if (level >= kLevels) return 0;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const uint32_t done = completedRef(level).load(std::memory_order_acquire);  // [R0]
    const uint64_t c1 = cursorRef(level).load(std::memory_order_acquire);
    if (c1 == 0) return 0;
    // a) Appends still copying; after a reset that raced with an append the completion count
    // may run ahead of the cursor's count, which the signed difference tolerates.
    if (static_cast<int32_t>(done - countOf(c1)) < 0) {
      std::this_thread::yield();
      continue;
    }
    Found f;
    if (locate(level, c1, msg_id, f) != Lookup::found) return 0;

    const uint32_t copied = max_size < f.length ? max_size : f.length;
    if (buf != nullptr) ringRead(level, f.bodyStart, reinterpret_cast<unsigned char*>(buf), copied);
    if (ReadHook hook = readHook.load(std::memory_order_relaxed)) hook(level);

    const uint64_t c2 = cursorRef(level).load(std::memory_order_acquire);
    // d) No reservation since c1 reached the body's first byte, and the cursor moved forward
    // by at least one trailer per new message (a reset in between breaks that).
    const uint32_t advanced = positionOf(c2) - positionOf(c1);
    const uint64_t newMessages = static_cast<uint32_t>(countOf(c2) - countOf(c1));
    if (positionOf(c2) - f.bodyStart > kRingSize || newMessages * kTrailerSize > advanced) return 0;

    if (out_tick != nullptr) *out_tick = f.tick;
    if (out_sec != nullptr) *out_sec = f.sec;
    if (out_nsec != nullptr) *out_nsec = f.nsec;
    return f.length;
  }
  return 0;
}

void ResetLogCount(void) {
  // Scrub first, so that no trailer of the old round can pass for one of the new round; the
  // release store of each cursor then orders the scrub before every append of the new round.
  for (uint32_t level = 0; level < kLevels; ++level) {
    for (auto& w : LogBuff.words[level]) std::atomic_ref<uint64_t>(w).store(kScrubWord, std::memory_order_relaxed);
    completedRef(level).store(0, std::memory_order_relaxed);
    cursorRef(level).store(0, std::memory_order_release);
  }
}
