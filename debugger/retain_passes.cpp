// Retain passes over the variable table: the retained-area size, the retain-only pass of a
// cycle that does not trace, and the restore pass at start-up.
// Threads: GetRetainSize and RemindIterator on the controlling thread during start-up (no
// cycle yet); RetainIterator and the whole-table retainPass on the cycle thread inside the
// publishing step. Retain reads each value through iec::atomicCopy, so a TIME-like value is
// saved as it was stored, never half old and half new (see iec/value_cell.h).
#include "debugger/plc_debugger.h"
#include "debugger/type_codes.h"
#include "debugger/variable_table.h"
#include "runtime/cycle_code.h"
#include "runtime/retain.h"

uint32_t retain_size = 0;

void GetRetainSizeIterator(dbgvardsc_entry* entry) {
  void* real = nullptr;
  uint8_t flags = 0;
  UnpackVar(entry, &real, &flags);
  if (flags & RETAIN_FLAG) retain_size += debugger::typeSize(entry->type_code);
}

uint32_t GetRetainSize(void) {
  retain_size = 0;
  __for_each_variable_do(GetRetainSizeIterator);
  return retain_size;
}

namespace debugger {
namespace {

// One step of a retain-only pass (see RetainIterator); `retainOpen` false skips the Retain
// call, which would do nothing without an open save.
[[gnu::always_inline]] inline void retainEntry(const dbgvardsc_entry& entry, uint32_t& offset, bool retainOpen) {
  if (entry.type_code >= UNKNOWN_CODE) return;
  void* real = nullptr;
  uint8_t flags = 0;
  void* seen = decodeEntry(entry, &real, &flags);
  if ((flags & (DEBUG_FLAG | RETAIN_FLAG)) == 0) return;
  const uint32_t size = typeSize(entry.type_code);
  // A forced output keeps its forced value in the variable even in cycles without a trace.
  constexpr uint8_t kForcedTracedOutput = DEBUG_FLAG | OUTPUT_FLAG | FORCE_FLAG;
  if ((flags & kForcedTracedOutput) == kForcedTracedOutput && real && seen != real)
    iec::atomicCopy(real, seen, size);
  if (flags & RETAIN_FLAG) {
    if (retainOpen) Retain(offset, size, real);
    offset += size;
  }
}

}  // namespace

ORVANTE_CYCLE_CODE void retainPass(const dbgvardsc_entry* table, uint32_t count) {
  uint32_t offset = retain_offset;
  // Only the publishing step opens and closes a save, never during a pass.
  const bool retainOpen = retain_buffer != nullptr;
  if (table == dbgvardsc && count == DEBUG_VARIABLE_COUNT) {
    // Plain cells only: no forced output to keep, just the retained values.
    for (const PlainRow& row : dbgvardsc_plain) {
      if ((iec::flagsOf(*row.flags) & RETAIN_FLAG) == 0) continue;
      const uint32_t size = typeSize(row.code);
      if (retainOpen) Retain(offset, size, row.value);
      offset += size;
    }
  } else {
    for (uint32_t i = 0; i < count; ++i) retainEntry(table[i], offset, retainOpen);
  }
  retain_offset = offset;
}

}  // namespace debugger

void RetainIterator(dbgvardsc_entry* entry) {
  uint32_t offset = retain_offset;
  debugger::retainEntry(*entry, offset, true);
  retain_offset = offset;
}

void RemindIterator(dbgvardsc_entry* entry) {
  void* real = nullptr;
  uint8_t flags = 0;
  UnpackVar(entry, &real, &flags);
  if ((flags & RETAIN_FLAG) == 0) return;
  const uint32_t size = debugger::typeSize(entry->type_code);
  Remind(retain_offset, size, real);
  retain_offset += size;
}
