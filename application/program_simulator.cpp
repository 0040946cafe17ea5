// The configuration simulator: virtual cycle clock, host-style forcing, change recording.
// Entered from one thread at a time, never while the runtime's cycle thread runs.
#include "application/program_simulator.h"

#include <cstdio>
#include <cstdlib>

#include "application/config0.h"
#include "application/res0.h"
#include "iec/value_cell.h"
#include "runtime/plc_main.h"

namespace orvante {

namespace {

// Adding in whole nanoseconds carries a full second out of tv_nsec: {1000000, 0} plus 50 scans of
// 20 ms gives {1000001, 0}. The total must not be negative, or the remainder would be too.
IEC_TIME addNs(IEC_TIME t, int64_t ns) {
  const int64_t total = static_cast<int64_t>(t.tv_sec) * ProgramSimulator::kNsPerSecond +
                        t.tv_nsec + ns;
  return IEC_TIME{static_cast<int32_t>(total / ProgramSimulator::kNsPerSecond),
                  static_cast<int32_t>(total % ProgramSimulator::kNsPerSecond)};
}

// Both rows are looked up at compile time, so a renamed variable breaks the build and forceBytes
// can index the table unchecked.
constexpr int kClockRow = findVariable("CLOCK_SECONDS");
constexpr int kRequestRow = findVariable("MANUAL_REQUEST");
static_assert(kClockRow >= 0 && kRequestRow >= 0);

}  // namespace

ProgramSimulator::ProgramSimulator(IEC_TIME cycleTimeAtStart) : startTime_(cycleTimeAtStart) {}

int ProgramSimulator::rowOf(std::string_view name) {
  const int row = findVariable(name);
  if (row < 0) {
    std::fprintf(stderr, "ProgramSimulator: no variable named '%.*s'\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return row;
}

void ProgramSimulator::start() {
  // Stamped before config_init__, so that initialisation already runs at the start time.
  iec::store(__CURRENT_TIME, startTime_);
  config_init__();
  scans_ = 0;
  followClock_ = false;
  changes_.clear();
  // Read after the initialisation; otherwise the first scan would record the reset values as
  // changes.
  for (auto& w : watched_) w.last = valueOf(w.row);
}

void ProgramSimulator::writeBytes(int row, const void* value, std::size_t size) {
  const Variable& v = kVariables[static_cast<std::size_t>(row)];
  // A larger size would write past the cell and a smaller one would leave old bytes in it.
  if (size != iecValueSize(v.type)) {
    std::fprintf(stderr, "ProgramSimulator: %zu bytes written into %.*s\n", size,
                 static_cast<int>(v.name.size()), v.name.data());
    std::abort();
  }
  iec::atomicCopy(orvante::valueOf(RES0__INSTANCE0, v), value, size);
}

void ProgramSimulator::forceBytes(int row, const void* value, std::size_t size) {
  writeBytes(row, value, size);
  iec::addFlags(flagsOf(RES0__INSTANCE0, kVariables[static_cast<std::size_t>(row)]), FORCE_FLAG);
}

void ProgramSimulator::readBytes(int row, void* out, std::size_t size) const {
  const Variable& v = kVariables[static_cast<std::size_t>(row)];
  if (size != iecValueSize(v.type)) {
    std::fprintf(stderr, "ProgramSimulator: %zu bytes read from %.*s\n", size,
                 static_cast<int>(v.name.size()), v.name.data());
    std::abort();
  }
  iec::atomicCopy(out, orvante::valueOf(RES0__INSTANCE0, v), size);
}

uint64_t ProgramSimulator::valueOf(int row) const {
  const Variable& v = kVariables[static_cast<std::size_t>(row)];
  uint64_t value = 0;  // little-endian: the value bytes land in the low bytes
  const std::size_t size = iecValueSize(v.type);
  // Of a type wider than 8 bytes only the first 8 are compared, so watch does not notice a change
  // beyond them.
  iec::atomicCopy(&value, orvante::valueOf(RES0__INSTANCE0, v), size <= 8 ? size : 8);
  return value;
}

void ProgramSimulator::release(std::string_view name) {
  const Variable& v = kVariables[static_cast<std::size_t>(rowOf(name))];
  // Only the force bit is cleared, so a trace of the row goes on. Following the clock is a
  // separate switch, which this leaves alone.
  iec::keepFlags(flagsOf(RES0__INSTANCE0, v), static_cast<uint8_t>(~FORCE_FLAG));
}

void ProgramSimulator::releaseAll() {
  followClock_ = false;
  for (const Variable& v : kVariables)
    iec::keepFlags(flagsOf(RES0__INSTANCE0, v), static_cast<uint8_t>(~(FORCE_FLAG | DEBUG_FLAG)));
}

void ProgramSimulator::followClock(uint64_t secondsNow) {
  followClock_ = true;
  // The offset keeps the fraction of a second: followClock(100) after 75 scans (1.5 s) stores 98.5
  // s, so the clock turns 101 at 2.5 s, 50 scans later.
  clockOffsetNs_ = static_cast<int64_t>(secondsNow) * kNsPerSecond - elapsedNs();
  lastClockForced_ = secondsNow;
  forceBytes(kClockRow, &lastClockForced_, sizeof(LWORD));
}

void ProgramSimulator::setClockSeconds(uint64_t seconds) {
  // Otherwise a later scan would force the followed time over this value.
  followClock_ = false;
  const LWORD value = seconds;
  forceBytes(kClockRow, &value, sizeof value);
}

void ProgramSimulator::setManualRequest(bool on) {
  const BOOL value = on ? IEC_TRUE : IEC_FALSE;
  forceBytes(kRequestRow, &value, sizeof value);
}

void ProgramSimulator::watch(std::string_view name) {
  const int row = rowOf(name);
  // A second entry for the row would record each of its changes twice.
  for (const auto& w : watched_)
    if (w.row == row) return;
  watched_.push_back(Watched{row, valueOf(row)});
}

void ProgramSimulator::scan() {
  // Counted first, so the first scan runs at 20 ms, not 0. Time stamp and clock are set before
  // config_run__, which thus sees this scan's inputs.
  ++scans_;
  const int64_t now = elapsedNs();
  iec::store(__CURRENT_TIME, addNs(startTime_, now));
  if (followClock_) {
    const uint64_t clock = static_cast<uint64_t>((clockOffsetNs_ + now) / kNsPerSecond);
    if (clock != lastClockForced_) {  // the host sets the clock when it moves
      lastClockForced_ = clock;
      forceBytes(kClockRow, &lastClockForced_, sizeof(LWORD));
    }
  }
  config_run__(static_cast<uint32_t>(scans_));
  // Compared once per scan: a value that changes and returns within a scan leaves no record, and
  // one written between scans counts for the next.
  for (auto& w : watched_) {
    const uint64_t value = valueOf(w.row);
    if (value != w.last) {
      w.last = value;
      changes_.push_back(Change{scans_, now, w.row, value});
    }
  }
}

void ProgramSimulator::run(uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) scan();
}

void ProgramSimulator::runSeconds(int64_t seconds) {
  // One second is 50 scans; zero or negative seconds run none.
  const int64_t until = elapsedNs() + seconds * kNsPerSecond;
  while (elapsedNs() < until) scan();
}

std::vector<ProgramSimulator::Change> ProgramSimulator::changesOf(std::string_view name) const {
  // An unknown name aborts here, while a known row that was never watched gives an empty list.
  const int row = rowOf(name);
  std::vector<Change> out;
  for (const auto& c : changes_)
    if (c.row == row) out.push_back(c);
  return out;
}

}  // namespace orvante
