// The trace pass: the per-variable step that copies traced values into debug_buffer and
// carries the retain write, on the cycle thread inside the debug section with the buffer
// claimed (the hand-over is in plc_debugger.cpp).
#include <algorithm>

#include "debugger/plc_debugger.h"
#include "runtime/retain.h"

uint8_t debug_buffer[DEBUG_BUFFER_SIZE];
uint32_t retain_offset = 0;

namespace debugger {

std::atomic<uint8_t*> buffer_cursor{debug_buffer};

uint32_t publishedSize() {
  return static_cast<uint32_t>(buffer_cursor.load(std::memory_order_relaxed) - debug_buffer);
}

}  // namespace debugger

void __retrieve_debug(void) {}

void DebugIterator(dbgvardsc_entry* entry) {
  void* real = nullptr;
  uint8_t flags = 0;
  void* seen = UnpackVar(entry, &real, &flags);
  if ((flags & (DEBUG_FLAG | RETAIN_FLAG)) == 0) return;
  const uint32_t code = entry->type_code;
  const uint32_t size = debugger::typeSize(code);

  if (flags & DEBUG_FLAG) {
    uint8_t* cursor = debugger::buffer_cursor.load(std::memory_order_relaxed);
    // The bound holds for every pass over the program's table (its sizes add up to the
    // buffer); it guards the exported iterator against a caller that runs it more often.
    const auto room = static_cast<uint32_t>(debug_buffer + DEBUG_BUFFER_SIZE - cursor);
    if (debugger::isStringCode(code)) {
      // The record is the length byte and that many bytes of text. A length byte above the
      // capacity (never written by this system) is recorded as the capacity, so the record
      // stays within the value's 127 bytes and decodes consistently.
      auto* text = static_cast<IEC_STRING*>(seen);
      const uint8_t len = std::min<uint8_t>(iec::load(text->len), STRING_CAPACITY);
      const uint32_t record = 1u + len;
      if (record <= room) {
        cursor[0] = len;
        iec::atomicCopy(cursor + 1, text->body, len);
        debugger::buffer_cursor.store(cursor + record, std::memory_order_relaxed);
        if ((flags & (OUTPUT_FLAG | FORCE_FLAG)) == (OUTPUT_FLAG | FORCE_FLAG) && real)
          iec::atomicCopy(real, seen, record);
      }
    } else if (size <= room) {
      iec::atomicCopy(cursor, seen, size);
      debugger::buffer_cursor.store(cursor + size, std::memory_order_relaxed);
      // A forced output keeps its forced value in the variable itself, cycle after cycle.
      if ((flags & (OUTPUT_FLAG | FORCE_FLAG)) == (OUTPUT_FLAG | FORCE_FLAG) && real)
        iec::atomicCopy(real, seen, size);
    }
  }

  if (flags & RETAIN_FLAG) {
    Retain(retain_offset, size, real);
    retain_offset += size;
  }
}
