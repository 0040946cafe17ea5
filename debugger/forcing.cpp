// Registration, forcing and their reset by debug index, and the re-application of fresh forces
// by the publishing step. Registration and reset are entered by host threads only, with no
// lock, while the cycle reads and writes the same cells: flags change by atomic read-modify-
// write only, and a forced value of 1, 2, 4 or 8 bytes reaches the cell in one atomic store,
// made by the host where one store holds the whole value, else by the cycle (see below).
// reapplyFreshForces runs on the cycle thread (publishing step); clearFreshForces on the
// controlling thread during start-up.
#include <array>
#include <atomic>
#include <cstdint>

#include "application/orvante_variables.h"
#include "debugger/plc_debugger.h"

namespace {

// Why the publishing step re-applies a force: the program's guarded write tests the flag and
// then stores. A host force that lands between the two steps is followed by the program's
// store, and the cell would stay forced at the program's value. Every plain-cell force of the
// program's table therefore also leaves its value here, and marks its entry fresh; the
// publishing step of the cycle (the only thread that runs program code) copies each fresh
// value over its cell once, after that cycle's scan. A store that raced the force happened
// in that scan or an earlier one, so it is overwritten; every later scan sees FORCE_FLAG.
//
// The same step is the only way a force reaches a TIME, DATE, TOD or DT cell that lies on a
// 4-byte boundary: no single store can write such a value, so a host writing it as two halves
// could be read in between by the program, the trace or the retain pass. The host only saves
// the value here (one 64-bit store, the saved values being aligned) and marks it fresh; the
// cycle copies it over the cell after the scan, and stays the cell's only writer. The program
// sees such a force from the next scan on, the trace already in the same publishing step.

// Offset of each entry's value in forced_values: after the values before it, rounded up to the
// value's own size when that is 2, 4 or 8 bytes. Aligned, a value is copied in and out in one
// atomic access, so two host threads forcing the same variable at once leave one of their
// values, never bytes of both (unaligned, the copies went byte by byte and the cycle could
// re-apply a mixed value that nobody forced).
#define FORCING_ROW_SIZE_(PATH, TYPE) debugger::typeSize(TYPE##_CODE),
constexpr uint32_t kSizes[] = {ORVANTE_VARIABLES(FORCING_ROW_SIZE_)};
#undef FORCING_ROW_SIZE_
static_assert(std::size(kSizes) == DEBUG_VARIABLE_COUNT);

constexpr uint32_t alignedOffset(uint32_t at, uint32_t size) {
  const uint32_t align = (size == 2 || size == 4 || size == 8) ? size : 1;
  return (at + align - 1) / align * align;
}

struct ValueLayout {
  std::array<uint16_t, DEBUG_VARIABLE_COUNT> offsets{};
  uint32_t bytes = 0;
};

constexpr ValueLayout valueLayout() {
  ValueLayout layout;
  uint32_t at = 0;
  for (uint32_t i = 0; i < DEBUG_VARIABLE_COUNT; ++i) {
    at = alignedOffset(at, kSizes[i]);
    layout.offsets[i] = static_cast<uint16_t>(at);
    at += kSizes[i];
  }
  layout.bytes = at;
  return layout;
}
constexpr ValueLayout kLayout = valueLayout();
constexpr std::array<uint16_t, DEBUG_VARIABLE_COUNT> kOffsets = kLayout.offsets;

constexpr bool eightByteValuesAligned() {
  for (uint32_t i = 0; i < DEBUG_VARIABLE_COUNT; ++i)
    if (kSizes[i] == 8 && kOffsets[i] % 8 != 0) return false;
  return true;
}
static_assert(eightByteValuesAligned(), "a saved TIME must move in one 64-bit access");

// The last value forced into each plain cell, by debug index. Written by the forcing host
// thread, read by the cycle; accessed only through iec::atomicCopy.
alignas(8) uint8_t forced_values[kLayout.bytes];

// One bit per entry: a force whose value the publishing step has not yet re-applied. Set by
// the forcing thread with release after its value is stored; taken by the cycle with acquire.
constexpr uint32_t kFreshWords = (DEBUG_VARIABLE_COUNT + 63) / 64;
std::atomic<uint64_t> fresh[kFreshWords];

// The debug index of an entry of the program's table, or -1 for an entry of another table.
int64_t programIndex(const dbgvardsc_entry& entry) {
  const auto at = reinterpret_cast<std::uintptr_t>(&entry);
  const auto first = reinterpret_cast<std::uintptr_t>(dbgvardsc);
  if (at < first || at >= first + sizeof dbgvardsc) return -1;
  return static_cast<int64_t>((at - first) / sizeof(dbgvardsc_entry));
}

}  // namespace

namespace debugger {

void registerEntry(const dbgvardsc_entry& entry, const void* force) {
  const uint32_t code = entry.type_code;
  if (code >= UNKNOWN_CODE) return;
  const uint32_t size = typeSize(code);
  const int64_t index = programIndex(entry);
  const bool remembered = force && cellKind(code) == PLAIN_CELL_KIND && index >= 0;
  // Left to the publishing step: a value that one store cannot put into its cell whole.
  const bool cycleApplies = remembered && size == 8 && !iec::wholeTimeAccess(entry.cell);
  if (remembered) iec::atomicCopy(forced_values + kOffsets[index], force, size);
  // Flags first: once FORCE_FLAG is visible the program's guarded writes leave the cell alone,
  // so the value copied below is not overwritten by a later scan.
  iec::addFlags(*flagByte(entry), force ? DEBUG_FLAG | FORCE_FLAG : DEBUG_FLAG);
  if (!force) return;
  switch (cellKind(code)) {
    case PLAIN_CELL_KIND:
      if (!cycleApplies) iec::atomicCopy(entry.cell, force, size);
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
  if (remembered)
    fresh[index / 64].fetch_or(uint64_t{1} << (index % 64), std::memory_order_release);
}

void reapplyFreshForces() {
  for (uint32_t w = 0; w < kFreshWords; ++w) {
    if (fresh[w].load(std::memory_order_relaxed) == 0) continue;
    uint64_t bits = fresh[w].exchange(0, std::memory_order_acquire);
    while (bits != 0) {
      const uint32_t index = w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
      bits &= bits - 1;
      const dbgvardsc_entry& entry = dbgvardsc[index];
      // A force withdrawn since leaves the cell to the program again.
      if ((iec::flagsOf(*flagByte(entry)) & FORCE_FLAG) == 0) continue;
      iec::atomicCopy(entry.cell, forced_values + kOffsets[index], typeSize(entry.type_code));
    }
  }
}

void clearFreshForces() {
  for (auto& word : fresh) word.store(0, std::memory_order_relaxed);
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
