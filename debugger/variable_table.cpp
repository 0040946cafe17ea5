// Decoding of descriptor entries and the walk over the table. Entered by the cycle thread
// (every publishing pass) and by host threads (registration, reset, their own walks).
#include "debugger/variable_table.h"

void __for_each_variable_do(void (*fn)(dbgvardsc_entry*)) {
  debugger::forEachEntry(dbgvardsc, DEBUG_VARIABLE_COUNT, fn);
}

void* UnpackVar(dbgvardsc_entry* entry, void** real_out, uint8_t* flags_out) {
  *flags_out = 0;
  const uint32_t code = entry->type_code;
  if (code >= UNKNOWN_CODE) return *real_out;

  uint8_t flags = iec::flagsOf(*debugger::flagByte(*entry));
  if (debugger::cellKind(code) == PLAIN_CELL_KIND) {
    // A forced plain cell holds its forced value in the value itself: seen == real.
    *flags_out = flags;
    *real_out = entry->cell;
    return entry->cell;
  }
  if (debugger::cellKind(code) == OUTPUT_CELL_KIND) flags |= OUTPUT_FLAG;
  *flags_out = flags;
  void* real = debugger::pointerTarget(*entry);
  *real_out = real;
  return (flags & FORCE_FLAG) ? debugger::forcedValue(*entry) : real;
}
