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

  return debugger::decodeEntry(*entry, real_out, flags_out);
}
