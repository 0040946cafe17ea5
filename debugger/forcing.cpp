// Registration, forcing and their reset by debug index, the application of saved forces by
// the cycle, and the hand-over of split cells between host threads and the cycle.
// Registration and reset are entered by host threads only, with no lock, while the cycle
// reads and writes the same cells: flags change by atomic read-modify-write only, and a forced
// value of 1, 2, 4 or 8 bytes reaches the cell whole (see below).
// applySavedForces (start of a cycle, before the scan) and reapplyFreshForces (publishing
// step) run on the cycle thread; beginCycles, endCycles and clearFreshForces on the
// controlling thread during start-up and stop.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#include "application/orvante_variables.h"
#include "debugger/forcing_testing.h"
#include "debugger/plc_debugger.h"
#include "runtime/cycle_code.h"

namespace {

// Why the publishing step re-applies a force: the program's guarded write tests the flag and
// then stores. A host force that lands between the two steps is followed by the program's
// store, and the cell would stay forced at the program's value. Every force of a whole plain
// cell of the program's table (one store writes its value) therefore also leaves its value
// here, and marks its entry fresh; the publishing step of the cycle (the only thread that runs
// program code) copies each fresh value over its cell once, after that cycle's scan. A store that raced the force happened
// in that scan or an earlier one, so it is overwritten; every later scan sees FORCE_FLAG.
//
// Split cells: a TIME, DATE, TOD or DT cell on a 4-byte boundary. No single store writes such
// a value, so two writers, or a writer and a reader, could meet between its halves. Who writes
// them is decided by one word, split_cell_writers:
// - while a cycle can run (from the start-up's first step to the stop's join of the cycle
//   thread) the cycle alone writes them. A host force only saves the value here (one 64-bit
//   store, the saved values being aligned) and marks it fresh; the next cycle copies every
//   fresh value over its cell at its start, before the scan, so that scan and the same cycle's
//   trace and retain passes see every force made before it. It skips that while a host holds
//   the debug section, so forces made inside one suspended section land in one cycle;
// - while no cycle can run, the forcing host thread copies its value into the cell at once,
//   counted in the word; the start waits for such copies to end before a cycle can run. Two
//   host threads forcing one split cell at once each copy the saved value and copy again until
//   it stays the same across a copy, so the cell ends with one whole forced value.
// The stop hands the cells back with a read-modify-write of the same word, then copies what
// the cycle left fresh; a force that saw the cycle running re-reads the word after marking its
// value fresh, so either the stop sees the mark or the force sees the stop and copies itself.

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

// One bit per entry of the program's table: a force whose value the cycle has not yet copied.
// Set by the forcing thread after its value is stored (release at least); taken by the cycle
// with acquire. fresh_whole holds cells that the host writes at once (re-applied by the
// publishing step), fresh_split the split cells (applied at the start of a cycle).
constexpr uint32_t kFreshWords = (DEBUG_VARIABLE_COUNT + 63) / 64;
std::atomic<uint64_t> fresh_whole[kFreshWords];
std::atomic<uint64_t> fresh_split[kFreshWords];

// kCyclesRun: a cycle can run, and only the cycle writes split cells. The low bits count host
// threads copying into split cells themselves, which they may only while kCyclesRun is clear.
constexpr uint32_t kCyclesRun = 1u << 31;
std::atomic<uint32_t> split_cell_writers{0};

uint64_t bitOf(uint32_t index) { return uint64_t{1} << (index % 64); }

uint64_t savedBits(uint32_t index) {
  uint64_t v;
  iec::atomicCopy(&v, forced_values + kOffsets[index], sizeof v);
  return v;
}

using debugger::testing::SplitForceStep;
std::atomic<debugger::testing::SplitForceProbe> split_force_probe{nullptr};

void probe(SplitForceStep step) {
  if (auto p = split_force_probe.load(std::memory_order_acquire)) p(step);
}

// Copies the saved value of split cell `index` into the cell, half by half, by a thread counted
// in as a writer while no cycle can run. Copies again while another writer replaced the saved
// value meanwhile: the last copy of every writer is then of the last saved value, and the cell
// ends whole.
void copySavedWhileStopped(uint32_t index) {
  auto& cell = *static_cast<IEC_TIME*>(dbgvardsc[index].cell);
  uint64_t value = savedBits(index);
  for (;;) {
    IEC_TIME t;
    std::memcpy(&t, &value, sizeof t);
    std::atomic_ref<int32_t>(cell.tv_sec).store(t.tv_sec, std::memory_order_relaxed);
    probe(SplitForceStep::HalfCopied);
    std::atomic_ref<int32_t>(cell.tv_nsec).store(t.tv_nsec, std::memory_order_relaxed);
    const uint64_t again = savedBits(index);
    if (again == value) return;
    value = again;
  }
}

// A force of split cell `index` whose value is saved and whose flags are set.
void forceSplitCell(uint32_t index) {
  uint32_t s = split_cell_writers.load();
  for (;;) {
    if (s & kCyclesRun) {
      probe(SplitForceStep::SawCyclesRunning);
      fresh_split[index / 64].fetch_or(bitOf(index));
      probe(SplitForceStep::MarkedFresh);
      s = split_cell_writers.load();
      if (s & kCyclesRun) return;  // the next cycle, or the stop, copies it
      continue;                    // the cycles ended meanwhile: copy it here
    }
    if (split_cell_writers.compare_exchange_weak(s, s + 1)) break;
  }
  copySavedWhileStopped(index);
  split_cell_writers.fetch_sub(1, std::memory_order_release);
}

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
  const bool split = remembered && size == 8 && !iec::wholeTimeAccess(entry.cell);
  if (remembered) iec::atomicCopy(forced_values + kOffsets[index], force, size);
  // Flags first: once FORCE_FLAG is visible the program's guarded writes leave the cell alone,
  // so the value copied below is not overwritten by a later scan.
  iec::addFlags(*flagByte(entry), force ? DEBUG_FLAG | FORCE_FLAG : DEBUG_FLAG);
  if (!force) return;
  if (split) {
    forceSplitCell(static_cast<uint32_t>(index));
    return;
  }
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
  if (remembered)
    fresh_whole[index / 64].fetch_or(bitOf(static_cast<uint32_t>(index)), std::memory_order_release);
}

namespace {

// Takes the fresh bits of `fresh` and copies each saved value over its cell while the cell is
// still forced (a force withdrawn since leaves the cell to the program again). On the cycle
// thread, or (`stopping`) by the stop counted in as a split-cell writer: then every word is
// taken by a sequentially consistent exchange, which a force that saw the cycle running and
// then re-reads split_cell_writers pairs with.
template <class Copy>
void takeFresh(std::atomic<uint64_t> (&fresh)[kFreshWords], bool stopping, Copy copy) {
  for (uint32_t w = 0; w < kFreshWords; ++w) {
    uint64_t bits;
    if (stopping) {
      bits = fresh[w].exchange(0);
    } else {
      if (fresh[w].load(std::memory_order_relaxed) == 0) continue;
      bits = fresh[w].exchange(0, std::memory_order_acquire);
    }
    while (bits != 0) {
      const uint32_t index = w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
      bits &= bits - 1;
      if ((iec::flagsOf(*flagByte(dbgvardsc[index])) & FORCE_FLAG) == 0) continue;
      copy(index);
    }
  }
}

}  // namespace

ORVANTE_CYCLE_CODE void reapplyFreshForces() {
  takeFresh(fresh_whole, false, [](uint32_t index) {
    const dbgvardsc_entry& entry = dbgvardsc[index];
    iec::atomicCopy(entry.cell, forced_values + kOffsets[index], typeSize(entry.type_code));
  });
}

bool savedForcesPending() {
  for (const auto& word : fresh_split)
    if (word.load(std::memory_order_relaxed) != 0) return true;
  return false;
}

void applySavedForces() {
  takeFresh(fresh_split, false, [](uint32_t index) {
    iec::atomicCopy(dbgvardsc[index].cell, forced_values + kOffsets[index], sizeof(IEC_TIME));
  });
}

void clearFreshForces() {
  for (auto& word : fresh_whole) word.store(0, std::memory_order_relaxed);
  for (auto& word : fresh_split) word.store(0, std::memory_order_relaxed);
}

void beginCycles() {
  uint32_t s = 0;
  while (!split_cell_writers.compare_exchange_weak(s, kCyclesRun, std::memory_order_acq_rel)) {
    if (s & kCyclesRun) return;
    // A host thread is copying into a split cell: a few stores, unless it was preempted.
    s = 0;
    std::this_thread::yield();
  }
}

void endCycles() {
  uint32_t s = split_cell_writers.load();
  do {
    if ((s & kCyclesRun) == 0) return;
  } while (!split_cell_writers.compare_exchange_weak(s, (s & ~kCyclesRun) + 1));
  // Forces the cycle did not apply (made during or after its last start) reach their cells now.
  takeFresh(fresh_split, true, copySavedWhileStopped);
  split_cell_writers.fetch_sub(1, std::memory_order_release);
}

namespace testing {
void setSplitForceProbe(SplitForceProbe p) { split_force_probe.store(p, std::memory_order_release); }
}  // namespace testing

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
