// The variable table: one constant descriptor (cell address, type code) per variable of the
// program instance, the walk over it and the decoding of one entry. The table is constant;
// the cells it points to are shared by the cycle thread and host threads (see value_cell.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "debugger/type_codes.h"
#include "iec/value_cell.h"
#include "runtime/orvante_export.h"

// One variable: the address of its value cell and the code of its type and cell kind.
struct dbgvardsc_entry {
  void* cell;
  iec_type_code type_code;
};

// Number of variables of the program instance: every pass runs over exactly this many entries.
constexpr uint32_t DEBUG_VARIABLE_COUNT = 294;
// The sum of the sizes of all entries: the capacity of the trace buffer.
constexpr uint32_t DEBUG_BUFFER_SIZE = 535;

// The table, in debug-index order; generated from the program's own list of variables.
extern const dbgvardsc_entry dbgvardsc[DEBUG_VARIABLE_COUNT];

// Calls fn once for each entry whose code is below UNKNOWN_CODE, index 0 first. Any thread;
// the walk itself touches only the constant table.
ORVANTE_EXPORT void __for_each_variable_do(void (*fn)(dbgvardsc_entry*));

// Decodes one entry: writes its flags (OUTPUT_FLAG added for output cells) to *flags_out and
// the address of the variable's own storage to *real_out; returns the address of the value the
// debugger reports (the forced value of a forced pointer or output cell). Codes above 59:
// flags 0, *real_out untouched, returns what *real_out holds (callers preset it to null).
// Any thread; never blocks; the flag byte is read with one relaxed atomic load.
ORVANTE_EXPORT void* UnpackVar(dbgvardsc_entry* entry, void** real_out, uint8_t* flags_out);

namespace debugger {

// The program's table resolved when the module is built, for the per-cycle passes: every entry
// of dbgvardsc is a plain cell (checked at build time), given here by its value, its flag byte
// and its code, in table order. Row i describes the same cell as dbgvardsc[i].
struct PlainRow {
  void* value;
  uint8_t* flags;
  uint32_t code;
};
extern const PlainRow dbgvardsc_plain[DEBUG_VARIABLE_COUNT];

// Where the flag byte and the forced value sit in a cell of one elementary type.
struct CellLayout {
  uint8_t plain_flags;    // offset of the flag byte in a plain cell
  uint8_t pointer_flags;  // offset of the flag byte in a pointer/output cell
  uint8_t forced_value;   // offset of the forced value in a pointer/output cell
};

template <class T>
constexpr CellLayout layoutOf() {
  return CellLayout{static_cast<uint8_t>(offsetof(iec::PlainCell<T>, flags)),
                    static_cast<uint8_t>(offsetof(iec::PointerCell<T>, flags)),
                    static_cast<uint8_t>(offsetof(iec::PointerCell<T>, fvalue))};
}

// Indexed by elementary index (code % 20), in the order of iec_type_code.
inline constexpr CellLayout cell_layouts[20] = {
    layoutOf<DINT>(),  layoutOf<LINT>(),  layoutOf<SINT>(),   layoutOf<INT>(),
    layoutOf<UDINT>(), layoutOf<ULINT>(), layoutOf<USINT>(),  layoutOf<UINT>(),
    layoutOf<REAL>(),  layoutOf<LREAL>(), layoutOf<TIME>(),   layoutOf<BYTE>(),
    layoutOf<WORD>(),  layoutOf<DWORD>(), layoutOf<LWORD>(),  layoutOf<BOOL>(),
    layoutOf<STRING>(), layoutOf<DATE>(), layoutOf<TOD>(),    layoutOf<DT>(),
};

// The flag byte of an entry's cell (for codes below 60 only).
inline uint8_t* flagByte(const dbgvardsc_entry& entry) {
  const CellLayout& layout = cell_layouts[elementaryIndex(entry.type_code)];
  auto* base = static_cast<uint8_t*>(entry.cell);
  return base + (cellKind(entry.type_code) == PLAIN_CELL_KIND ? layout.plain_flags
                                                              : layout.pointer_flags);
}

// The forced value of a pointer or output cell (for codes 20..59 only).
inline void* forcedValue(const dbgvardsc_entry& entry) {
  return static_cast<uint8_t*>(entry.cell) + cell_layouts[elementaryIndex(entry.type_code)].forced_value;
}

// The pointer a pointer or output cell holds. Set when the cell is built and never changed
// while the runtime runs, so a plain read suffices.
inline void* pointerTarget(const dbgvardsc_entry& entry) {
  return *static_cast<void* const*>(entry.cell);
}

// UnpackVar for an entry whose code is below UNKNOWN_CODE, inlined into the per-cycle passes:
// the flags (OUTPUT_FLAG added for output cells), the variable's own storage in *real_out, and
// the seen value as result.
inline void* decodeEntry(const dbgvardsc_entry& entry, void** real_out, uint8_t* flags_out) {
  uint8_t flags = iec::flagsOf(*flagByte(entry));
  const uint32_t kind = cellKind(entry.type_code);
  if (kind == PLAIN_CELL_KIND) {
    // A forced plain cell holds its forced value in the value itself: seen == real.
    *flags_out = flags;
    *real_out = entry.cell;
    return entry.cell;
  }
  if (kind == OUTPUT_CELL_KIND) flags |= OUTPUT_FLAG;
  *flags_out = flags;
  void* real = pointerTarget(entry);
  *real_out = real;
  return (flags & FORCE_FLAG) ? forcedValue(entry) : real;
}

// Walks a table by the rule of __for_each_variable_do; inlined into the per-cycle passes.
template <class Fn>
inline void forEachEntry(const dbgvardsc_entry* table, uint32_t count, Fn&& fn) {
  for (uint32_t i = 0; i < count; ++i) {
    auto* entry = const_cast<dbgvardsc_entry*>(&table[i]);
    if (entry->type_code < UNKNOWN_CODE) fn(entry);
  }
}

}  // namespace debugger
