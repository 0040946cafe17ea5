// Registration, forcing and their reset by debug index. Entered by host threads only, with no
// lock, while the cycle reads and writes the same cells: flags change by atomic read-modify-
// write only, and a forced value of 1, 2, 4 or 8 bytes reaches the cell in one atomic store.
#include "debugger/plc_debugger.h"

namespace debugger {

void registerEntry(const dbgvardsc_entry& entry, const void* force) {
  const uint32_t code = entry.type_code;
  if (code >= UNKNOWN_CODE) return;
  // Flags first: once FORCE_FLAG is visible the program's guarded writes leave the cell alone,
  // so the value copied below is not overwritten by a later scan.
  iec::addFlags(*flagByte(entry), force ? DEBUG_FLAG | FORCE_FLAG : DEBUG_FLAG);
  if (!force) return;
  const uint32_t size = typeSize(code);
  switch (cellKind(code)) {
    case PLAIN_CELL_KIND:
      iec::atomicCopy(entry.cell, force, size);
      break;
    case POINTER_CELL_KIND:
      iec::atomicCopy(forcedValue(entry), force, size);
      break;
    default: {  // output cell: the forced value, and the variable itself at once
      iec::atomicCopy(forcedValue(entry), force, size);
      if (void* real = pointerTarget(entry)) iec::atomicCopy(real, force, size);
      break;
    }
  }
}

}  // namespace debugger

void RegisterDebugVariable(uint32_t index, void* force) {
  if (index >= DEBUG_VARIABLE_COUNT) return;
  debugger::registerEntry(dbgvardsc[index], force);
}

void ResetDebugVariablesIterator(dbgvardsc_entry* entry) {
  if (entry->type_code >= UNKNOWN_CODE) return;
  iec::keepFlags(*debugger::flagByte(*entry), static_cast<uint8_t>(~(DEBUG_FLAG | FORCE_FLAG)));
}

void ResetDebugVariables(void) {
  debugger::forEachEntry(dbgvardsc, DEBUG_VARIABLE_COUNT, ResetDebugVariablesIterator);
}
