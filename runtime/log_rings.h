// The module's in-memory log: one ring of 16384 bytes per log level, appended to by any thread
// (the cycle's LOGGER blocks, the retain start-up, the host) and read by message number by host
// threads. Writers never block each other or readers; readers take no lock.
#pragma once

#include <cstdint>

#include "iec/iec_types.h"
#include "runtime/orvante_export.h"

// The four log levels. Also the IEC enumerated type of LOGGER's SEVERITY input, stored as a
// 32-bit integer; the fixed underlying type keeps any forced 32-bit value a valid object.
enum LOG_SEVERITY : int32_t {
  LOG_CRITICAL = 0,
  LOG_WARNING = 1,
  LOG_INFO = 2,
  LOG_DEBUG = 3,
};

// Appends a message of `size` bytes (no terminator needed) to the ring of `level`. Only the low
// 8 bits of `level` count. Any thread; never blocks, never allocates.
// Returns 1 when appended. Returns 0 when nothing was appended to `level`:
//  - size above 16363: the 32-byte "Logging error : message too big" (with its NUL) goes to
//    LOG_CRITICAL instead;
//  - level (low 8 bits) above 3, or buf null with size non-zero: nothing is appended anywhere.
ORVANTE_EXPORT int LogMessage(uint32_t level, const char* buf, uint32_t size);

// Number of messages appended to `level` since load or the last reset; 0 for a level above 3.
// Any thread; never blocks.
ORVANTE_EXPORT uint32_t GetLogCount(uint32_t level);

// Copies up to `max_size` bytes of message `msg_id` of `level` into `buf` (no terminator added)
// and stores its cycle number and wall-clock time. Returns the message's full length, or 0 when
// the message is not in the ring (never appended, overwritten, still being written, or
// overwritten while it was being copied out) or `level` is above 3. An empty message also
// returns 0 but stores its stamp. On 0 the three output words are left untouched; `buf` may
// hold bytes of an overwritten record when the copy was found torn afterwards.
// Null output pointers are skipped. Any thread, lock-free; never delays a writer.
ORVANTE_EXPORT uint32_t GetLogMessage(uint32_t level, uint32_t msg_id, char* buf, uint32_t max_size,
                                      uint32_t* out_tick, uint32_t* out_sec, uint32_t* out_nsec);

// Returns every level's count to 0; the next message of each level is number 0 again.
// Not synchronised with appends running at the same moment. Any host thread.
ORVANTE_EXPORT void ResetLogCount(void);

namespace orvante::logs {

constexpr uint32_t kLevels = 4;
constexpr uint32_t kRingSize = 16384;
constexpr uint32_t kTrailerSize = 20;
constexpr uint32_t kMaxBody = kRingSize - kTrailerSize - 1;  // 16363: a record never fills a ring

// When a message is appended: the cycle number and the wall-clock time.
struct Stamp {
  uint32_t tick;
  IEC_TIME time;
};

// LogMessage with the stamp given by the caller instead of __tick and the wall clock; the
// unit tests drive time through it. Same results and threads as LogMessage; never blocks.
int append(uint32_t level, const char* buf, uint32_t size, const Stamp& stamp);

// The two halves of an append: append() is reserve() then complete(), on one writer thread.
// Tests put other appends in between to play a writer that stalls after its reservation.
// reserve() claims the bytes and the number; complete() writes body and stamp. Never block.
struct Reservation {
  uint32_t level;
  uint32_t start;   // linear byte position of the body
  uint32_t number;  // the message's number
  uint32_t size;
};
Reservation reserve(uint32_t level, uint32_t size);  // level 0..3, size <= kMaxBody
void complete(const Reservation& r, const char* body, const Stamp& stamp);

// ---- test access ------------------------------------------------------------------------
// The raw cursor (count in the upper half, byte position in the lower) and one ring byte.
// Any thread; one atomic load each.
uint64_t cursorOf(uint32_t level);
uint8_t ringByte(uint32_t level, uint32_t offset);
// Called by GetLogMessage after it copied a body out and before it checks the copy, so that a
// test can overwrite the record at exactly that moment. Null (the default) calls nothing.
// Set it while no reader runs.
using ReadHook = void (*)(uint32_t level);
void setReadHookForTest(ReadHook hook);

}  // namespace orvante::logs
