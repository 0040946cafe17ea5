// The trace pass: the per-variable step that copies traced values into debug_buffer and
// carries the retain write, on the cycle thread inside the debug section with the buffer
// claimed (the hand-over is in plc_debugger.cpp). DebugIterator and the whole-table pass of
// the publishing step share one inlined step, so both produce the same bytes.
#include <algorithm>
#include <cstring>

#include "debugger/plc_debugger.h"
#include "runtime/cycle_code.h"
#include "runtime/retain.h"

uint8_t debug_buffer[DEBUG_BUFFER_SIZE];
uint32_t retain_offset = 0;

namespace debugger {

std::atomic<uint8_t*> buffer_cursor{debug_buffer};

uint32_t publishedSize() {
  return static_cast<uint32_t>(buffer_cursor.load(std::memory_order_relaxed) - debug_buffer);
}

namespace {

// One relaxed load of a T at src when src is aligned for it, stored at dst; false otherwise.
template <class T>
[[gnu::always_inline]] inline bool loadAligned(uint8_t* dst, const void* src) {
  if (reinterpret_cast<std::uintptr_t>(src) % std::atomic_ref<T>::required_alignment != 0)
    return false;
  const T v = std::atomic_ref<T>(*static_cast<T*>(const_cast<void*>(src))).load(std::memory_order_relaxed);
  std::memcpy(dst, &v, sizeof v);
  return true;
}

// Copies a value of `size` bytes out of a cell into the trace buffer. The cell side is read as
// iec::atomicCopy reads it (one access when aligned for it); the buffer side is the cycle's own
// until the data-ready signal, so plain stores suffice.
[[gnu::always_inline]] inline void copyOut(uint8_t* dst, const void* src, uint32_t size) {
  bool done = false;
  switch (size) {
    case 1: done = loadAligned<uint8_t>(dst, src); break;
    case 2: done = loadAligned<uint16_t>(dst, src); break;
    case 4: done = loadAligned<uint32_t>(dst, src); break;
    case 8:
      // A TIME, DATE, TOD or DT on a 4-byte boundary is read as two 32-bit halves. They
      // belong together: such a cell of the program is written by the cycle thread alone,
      // which is running this pass (forces reach it through the publishing step).
      done = loadAligned<uint64_t>(dst, src) ||
             (loadAligned<uint32_t>(dst, src) &&
              loadAligned<uint32_t>(dst + 4, static_cast<const uint8_t*>(src) + 4));
      break;
    default: break;
  }
  if (!done) iec::atomicCopy(dst, src, size);
}

constexpr uint8_t kForcedOutput = OUTPUT_FLAG | FORCE_FLAG;

// One step of a trace pass: `cursor` and `offset` are the pass's buffer cursor and retain
// offset. `retainOpen` false skips the Retain call, which would do nothing without an open save.
[[gnu::always_inline]] inline void traceEntry(const dbgvardsc_entry& entry, uint8_t*& cursor, uint32_t& offset,
                       bool retainOpen) {
  const uint32_t code = entry.type_code;
  if (code >= UNKNOWN_CODE) return;
  void* real = nullptr;
  uint8_t flags = 0;
  void* seen = decodeEntry(entry, &real, &flags);
  if ((flags & (DEBUG_FLAG | RETAIN_FLAG)) == 0) return;
  const uint32_t size = typeSize(code);

  if (flags & DEBUG_FLAG) {
    // The bound holds for every pass over the program's table (its sizes add up to the
    // buffer); it guards the exported iterator against a caller that runs it more often.
    const auto room = static_cast<uint32_t>(debug_buffer + DEBUG_BUFFER_SIZE - cursor);
    if (isStringCode(code)) {
      // The record is the length byte and that many bytes of text. A length byte above the
      // capacity (never written by this system) is recorded as the capacity, so the record
      // stays within the value's 127 bytes and decodes consistently.
      auto* text = static_cast<IEC_STRING*>(seen);
      const uint8_t len = std::min<uint8_t>(iec::load(text->len), STRING_CAPACITY);
      const uint32_t record = 1u + len;
      if (record <= room) {
        cursor[0] = len;
        iec::atomicCopy(cursor + 1, text->body, len);
        cursor += record;
        if ((flags & kForcedOutput) == kForcedOutput && real) iec::atomicCopy(real, seen, record);
      }
    } else if (size <= room) {
      copyOut(cursor, seen, size);
      cursor += size;
      // A forced output keeps its forced value in the variable itself, cycle after cycle.
      if ((flags & kForcedOutput) == kForcedOutput && real) iec::atomicCopy(real, seen, size);
    }
  }

  if (flags & RETAIN_FLAG) {
    if (retainOpen) Retain(offset, size, real);
    offset += size;
  }
}

// traceEntry for a row of dbgvardsc_plain: a plain cell, whose seen value is its own value and
// which is never an output, so the decoding and the forced-output copy fall away.
[[gnu::always_inline]] inline void tracePlainRow(const PlainRow& row, uint8_t*& cursor,
                                                 uint32_t& offset, bool retainOpen) {
  const uint8_t flags = iec::flagsOf(*row.flags);
  if ((flags & (DEBUG_FLAG | RETAIN_FLAG)) == 0) return;
  const uint32_t size = typeSize(row.code);
  if (flags & DEBUG_FLAG) {
    const auto room = static_cast<uint32_t>(debug_buffer + DEBUG_BUFFER_SIZE - cursor);
    if (isStringCode(row.code)) [[unlikely]] {
      auto* text = static_cast<IEC_STRING*>(row.value);
      const uint8_t len = std::min<uint8_t>(iec::load(text->len), STRING_CAPACITY);
      if (1u + len <= room) {
        cursor[0] = len;
        iec::atomicCopy(cursor + 1, text->body, len);
        cursor += 1u + len;
      }
    } else if (size <= room) {
      copyOut(cursor, row.value, size);
      cursor += size;
    }
  }
  if (flags & RETAIN_FLAG) {
    if (retainOpen) Retain(offset, size, row.value);
    offset += size;
  }
}

}  // namespace

ORVANTE_CYCLE_CODE void tracePass(const dbgvardsc_entry* table, uint32_t count) {
  uint8_t* cursor = buffer_cursor.load(std::memory_order_relaxed);
  uint32_t offset = retain_offset;
  // Only the publishing step opens and closes a save, never during a pass.
  const bool retainOpen = retain_buffer != nullptr;
  if (table == dbgvardsc && count == DEBUG_VARIABLE_COUNT) {
    for (const PlainRow& row : dbgvardsc_plain) tracePlainRow(row, cursor, offset, retainOpen);
  } else {
    for (uint32_t i = 0; i < count; ++i) traceEntry(table[i], cursor, offset, retainOpen);
  }
  buffer_cursor.store(cursor, std::memory_order_relaxed);
  retain_offset = offset;
}

}  // namespace debugger

void __retrieve_debug(void) {}

void DebugIterator(dbgvardsc_entry* entry) {
  uint8_t* cursor = debugger::buffer_cursor.load(std::memory_order_relaxed);
  uint32_t offset = retain_offset;
  debugger::traceEntry(*entry, cursor, offset, true);
  debugger::buffer_cursor.store(cursor, std::memory_order_relaxed);
  retain_offset = offset;
}
