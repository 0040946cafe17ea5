// Value cells: the storage of every IEC variable (value + flag byte), the flag bits, and the
// race-free accessors through which all threads read and write cells.
//
// Threads: program and block code touch cells on the cycle thread; the debugger (forcing,
// tracing), the retain passes and the Python bridge touch the same cells from host threads.
// Every access therefore goes through relaxed atomics (std::atomic_ref) on the plain fields,
// which keeps the exported layout unchanged and costs nothing over plain loads and stores on
// the target. Ordering between threads comes from the gates, never from these accessors.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "iec/iec_types.h"

// Flag bits of a cell's flag byte. OUTPUT_FLAG is never stored: the decoder adds it.
constexpr uint8_t DEBUG_FLAG = 0x01;
constexpr uint8_t FORCE_FLAG = 0x02;
constexpr uint8_t RETAIN_FLAG = 0x04;
constexpr uint8_t OUTPUT_FLAG = 0x08;

namespace iec {

// Plain cell: the value, then the flag byte, each naturally aligned.
template <class T>
struct PlainCell {
  T value;
  uint8_t flags;
};

// Pointer cell: the variable lives elsewhere; the cell keeps its flags and a forced value.
template <class T>
struct PointerCell {
  T* value;
  uint8_t flags;
  T fvalue;
};

// Output cell: the layout of a pointer cell; only its type code differs.
template <class T>
using OutputCell = PointerCell<T>;

// ---- layouts that the debugger, the retain file and hosts rely on -----------------------

namespace layout {
constexpr std::size_t roundUp(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }

// Plain cell: flag byte right after the value, the whole cell padded to the value's alignment.
template <class T>
constexpr bool plainCellLayout() {
  return std::is_standard_layout_v<PlainCell<T>> && offsetof(PlainCell<T>, value) == 0 &&
         offsetof(PlainCell<T>, flags) == sizeof(T) &&
         sizeof(PlainCell<T>) == roundUp(sizeof(T) + 1, alignof(T));
}

// Pointer and output cell: pointer, flag byte right after it, forced value at its alignment.
template <class T>
constexpr bool pointerCellLayout() {
  return std::is_standard_layout_v<PointerCell<T>> && offsetof(PointerCell<T>, value) == 0 &&
         offsetof(PointerCell<T>, flags) == sizeof(T*) &&
         offsetof(PointerCell<T>, fvalue) == roundUp(sizeof(T*) + 1, alignof(T));
}

template <class... T>
constexpr bool allLayouts() {
  return ((plainCellLayout<T>() && pointerCellLayout<T>()) && ...);
}
}  // namespace layout

static_assert(layout::allLayouts<BOOL, SINT, USINT, BYTE, INT, UINT, WORD, DINT, UDINT, DWORD,
                                 REAL, LINT, ULINT, LWORD, LREAL, TIME, DATE, TOD, DT, STRING>());
static_assert(sizeof(PlainCell<BOOL>) == 2);
static_assert(sizeof(PlainCell<INT>) == 4);
static_assert(sizeof(PlainCell<DWORD>) == 8);
static_assert(sizeof(PlainCell<TIME>) == 12 && offsetof(PlainCell<TIME>, flags) == 8);
static_assert(sizeof(PlainCell<LWORD>) == 16 && offsetof(PlainCell<LWORD>, flags) == 8);
static_assert(sizeof(PlainCell<STRING>) == 128 && offsetof(PlainCell<STRING>, flags) == 127);

// ---- race-free access to the fields of a cell -------------------------------------------

// Loads and stores one naturally aligned scalar of 1, 2, 4 or 8 bytes in one relaxed atomic
// access. IEC_STRING goes byte by byte. IEC_TIME (8 bytes, alignment 4) goes in one 64-bit
// access wherever it lies on an 8-byte boundary, and as two 32-bit halves elsewhere.
//
// A TIME-like cell on a 4-byte boundary therefore has a single writer: the cycle thread. Host
// forcing only saves the value and the cycle applies it (debugger/forcing.cpp), the retain
// restore runs before the cycle exists, and the trace and retain passes read on the cycle
// thread. So no reader sees half an old and half a new value, although no one access could
// move the whole record. On an 8-byte boundary, readers and writers on any thread each move it
// in one access.
template <class T>
inline std::atomic_ref<T> ref(const T& v) {
  // atomic_ref takes no const type; loads through it never write.
  return std::atomic_ref<T>(const_cast<T&>(v));
}

// True when one atomic access moves the whole value at p: an 8-byte value on an 8-byte
// boundary. (Smaller scalars are always aligned for it; IEC_TIME need not be.)
inline bool wholeTimeAccess(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) % std::atomic_ref<IEC_TIME>::required_alignment == 0;
}
static_assert(std::atomic_ref<IEC_TIME>::is_always_lock_free &&
              std::atomic_ref<IEC_TIME>::required_alignment == 8);

template <class T>
inline T load(const T& v) {
  if constexpr (std::is_same_v<T, IEC_TIME>) {
    if (wholeTimeAccess(&v)) return ref(v).load(std::memory_order_relaxed);
    return IEC_TIME{ref(v.tv_sec).load(std::memory_order_relaxed),
                    ref(v.tv_nsec).load(std::memory_order_relaxed)};
  } else if constexpr (std::is_same_v<T, IEC_STRING>) {
    IEC_STRING s;
    s.len = ref(v.len).load(std::memory_order_relaxed);
    for (unsigned i = 0; i < STRING_CAPACITY; ++i)
      s.body[i] = ref(v.body[i]).load(std::memory_order_relaxed);
    return s;
  } else {
    static_assert(std::is_scalar_v<T>);
    return ref(v).load(std::memory_order_relaxed);
  }
}

template <class T>
inline void store(T& v, const T& x) {
  if constexpr (std::is_same_v<T, IEC_TIME>) {
    if (wholeTimeAccess(&v)) {
      std::atomic_ref<IEC_TIME>(v).store(x, std::memory_order_relaxed);
      return;
    }
    std::atomic_ref<int32_t>(v.tv_sec).store(x.tv_sec, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(v.tv_nsec).store(x.tv_nsec, std::memory_order_relaxed);
  } else if constexpr (std::is_same_v<T, IEC_STRING>) {
    std::atomic_ref<uint8_t>(v.len).store(x.len, std::memory_order_relaxed);
    for (unsigned i = 0; i < STRING_CAPACITY; ++i)
      std::atomic_ref<char>(v.body[i]).store(x.body[i], std::memory_order_relaxed);
  } else {
    static_assert(std::is_scalar_v<T>);
    std::atomic_ref<T>(v).store(x, std::memory_order_relaxed);
  }
}

inline uint8_t flagsOf(const uint8_t& flags) {
  return ref(flags).load(std::memory_order_relaxed);
}
inline void addFlags(uint8_t& flags, uint8_t bits) {
  std::atomic_ref<uint8_t>(flags).fetch_or(bits, std::memory_order_relaxed);
}
inline void keepFlags(uint8_t& flags, uint8_t mask) {
  std::atomic_ref<uint8_t>(flags).fetch_and(mask, std::memory_order_relaxed);
}

template <class Cell>
inline bool isForced(const Cell& cell) {
  return (flagsOf(cell.flags) & FORCE_FLAG) != 0;
}

// Copies n bytes between cell storage and a plain buffer without a data race. Each side is
// accessed on its own: in one atomic access when n is 1, 2, 4 or 8 and that side is aligned
// for it, an 8-byte value on a 4-byte boundary as two 32-bit halves (as load and store do with
// IEC_TIME), anything else byte by byte. Used by the passes that move values by their size
// alone (trace, forcing, retain).
void atomicCopy(void* dst, const void* src, std::size_t n);

// ---- the initialisation rule ----------------------------------------------------------

// Writes the initial value whatever the flags say and ORs RETAIN_FLAG in when asked; it never
// clears a flag (a forced cell stays forced, holding its initial value).
template <class T>
inline void initCell(PlainCell<T>& cell, const T& initial, bool retain) {
  store(cell.value, initial);
  if (retain) addFlags(cell.flags, RETAIN_FLAG);
}

// The targets the two macros accept: plain cells only, writable for IEC_SET.
template <class T>
inline PlainCell<T>& guardedTarget(PlainCell<T>& cell) { return cell; }
template <class T>
inline const PlainCell<T>& guardedSource(const PlainCell<T>& cell) { return cell; }
}  // namespace iec

// ---- the guarded write ------------------------------------------------------------------
//
// IEC_SET(cell, expr): assigns expr to the cell unless the cell is forced. When it is forced
// the whole assignment is skipped and expr is not evaluated at all (a function call that only
// feeds the assignment is not made). The flag is tested at the moment of the write. The cell
// expression is evaluated once; it must name a plain cell (a pointer or output cell does not
// compile: program code never writes through one).
#define IEC_SET(cell, expr)                                                               \
  do {                                                                                    \
    auto& iec_set_cell_ = ::iec::guardedTarget(cell);                                     \
    if (!::iec::isForced(iec_set_cell_))                                                  \
      ::iec::store(iec_set_cell_.value,                                                   \
                   static_cast<std::remove_cvref_t<decltype(iec_set_cell_.value)>>(expr)); \
  } while (0)

// IEC_GET(cell): the value of a plain cell (the forced value while it is forced).
#define IEC_GET(cell) (::iec::load(::iec::guardedSource(cell).value))
