// Retain passes over the variable table: the retained-area size, the retain-only pass of a
// cycle that does not trace, and the restore pass at start-up.
// Threads: GetRetainSize and RemindIterator on the controlling thread during start-up (no
// cycle yet); RetainIterator on the cycle thread inside the publishing step.
#include "debugger/plc_debugger.h"
#include "debugger/type_codes.h"
#include "debugger/variable_table.h"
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

void RetainIterator(dbgvardsc_entry* entry) {
  void* real = nullptr;
  uint8_t flags = 0;
  void* seen = UnpackVar(entry, &real, &flags);
  if ((flags & (DEBUG_FLAG | RETAIN_FLAG)) == 0) return;
  const uint32_t size = debugger::typeSize(entry->type_code);
  // A forced output keeps its forced value in the variable even in cycles without a trace.
  constexpr uint8_t kForcedTracedOutput = DEBUG_FLAG | OUTPUT_FLAG | FORCE_FLAG;
  if ((flags & kForcedTracedOutput) == kForcedTracedOutput && real && seen != real)
    iec::atomicCopy(real, seen, size);
  if (flags & RETAIN_FLAG) {
    Retain(retain_offset, size, real);
    retain_offset += size;
  }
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
