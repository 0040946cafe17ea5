// Helpers shared by the iec unit tests: printing of IEC_TIME for assertion messages and a
// stepped cycle clock (tests set __CURRENT_TIME themselves; no cycle thread runs here).
#pragma once

#include <ostream>

#include "iec/iec_types.h"
#include "iec/value_cell.h"
#include "runtime/plc_main.h"

inline void PrintTo(const IEC_TIME& t, std::ostream* os) {
  *os << "{" << t.tv_sec << ", " << t.tv_nsec << "}";
}

inline constexpr IEC_TIME seconds(int32_t s, int32_t ns = 0) { return IEC_TIME{s, ns}; }

// Sets the cycle time that TON reads, as the cycle thread does at the start of a cycle.
inline void setCycleTime(IEC_TIME t) { iec::store(__CURRENT_TIME, t); }

template <class T>
inline void force(iec::PlainCell<T>& cell, const T& value) {
  iec::store(cell.value, value);
  iec::addFlags(cell.flags, FORCE_FLAG);
}
template <class T>
inline void unforce(iec::PlainCell<T>& cell) {
  iec::keepFlags(cell.flags, static_cast<uint8_t>(~FORCE_FLAG));
}
