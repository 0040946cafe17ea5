// A simulator of the configuration on a virtual clock: initialises it, runs the program scan
// by scan, stamping __CURRENT_TIME as the cycle does, forces inputs the way a host does and
// records when watched variables change. For tests and host tools, on one thread, and never
// while the runtime is started (it writes __CURRENT_TIME and RES0__INSTANCE0 itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#include "application/orvante_variable_table.h"
#include "iec/iec_types.h"

namespace orvante {

class ProgramSimulator {
 public:
  static constexpr int64_t kNsPerSecond = 1'000'000'000;
  static constexpr int64_t kScanNs = 20'000'000;  // the cycle period, common_ticktime__

  // One recorded change: the scan (1 = first scan after start) and its virtual time, counted
  // from start() in nanoseconds, and the row's new value (its value bytes, zero-extended).
  struct Change {
    uint64_t scan;
    int64_t timeNs;
    int row;
    uint64_t value;
  };

  // `cycleTimeAtStart` is what __CURRENT_TIME reads at start(); scan n runs at that time plus
  // n cycle periods, as the runtime's first cycle follows the first timer expiry.
  explicit ProgramSimulator(IEC_TIME cycleTimeAtStart = {1'000'000, 0});

  // Initialises the configuration (config_init__) and restarts the virtual clock and the scan
  // count. Flags set before (forces, traces) survive, as in a restart of the runtime, but the
  // initialisation resets their values, and the clock is no longer followed. The recorded
  // changes are cleared and the watched values taken afresh.
  void start();

  // CLOCK_SECONDS follows the virtual clock: it reads `secondsNow` now, and before every scan
  // it is forced to that plus the whole seconds of virtual time elapsed since this call.
  // Called right after start(), scan n sees secondsNow + n / 50.
  void followClock(uint64_t secondsNow);
  // Forces CLOCK_SECONDS to one value (and stops following the clock).
  void setClockSeconds(uint64_t seconds);
  void setManualRequest(bool on);

  // Forces a row to a value, as the debugger does: the value replaces the cell's value and
  // FORCE_FLAG is set, so the program's writes leave it alone. T must have the row's size.
  template <class T>
  void force(std::string_view name, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    forceBytes(rowOf(name), &value, sizeof(T));
  }
  // Writes a row's value without touching its flags, as the retained-value restore does; the
  // program may overwrite it in its next scan.
  template <class T>
  void write(std::string_view name, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    writeBytes(rowOf(name), &value, sizeof(T));
  }
  // Withdraws the force of a row; its value stays until the program writes it.
  void release(std::string_view name);
  // Withdraws every force and trace of the instance, as resetting the debug variables does,
  // and stops following the clock.
  void releaseAll();

  // Records every change of the row from now on.
  void watch(std::string_view name);

  // Runs one scan, or `count` scans; runSeconds runs until `seconds` of virtual time more.
  void scan();
  void run(uint64_t count);
  void runSeconds(int64_t seconds);

  // The current value of a row, T of the row's size (BOOL, DWORD, TIME, ...).
  template <class T>
  T get(std::string_view name) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T out;
    readBytes(rowOf(name), &out, sizeof(T));
    return out;
  }
  bool isOn(std::string_view name) const { return get<BOOL>(name) != 0; }

  uint64_t scans() const { return scans_; }
  // Virtual time of the last scan, counted from start().
  int64_t elapsedNs() const { return static_cast<int64_t>(scans_) * kScanNs; }
  const std::vector<Change>& changes() const { return changes_; }
  // The recorded changes of one row, in order.
  std::vector<Change> changesOf(std::string_view name) const;

  // The row of a name; a name that is not a row is a caller's fault and aborts.
  static int rowOf(std::string_view name);

 private:
  void forceBytes(int row, const void* value, std::size_t size);
  void writeBytes(int row, const void* value, std::size_t size);
  void readBytes(int row, void* out, std::size_t size) const;
  uint64_t valueOf(int row) const;

  struct Watched {
    int row;
    uint64_t last;
  };

  IEC_TIME startTime_;
  uint64_t scans_ = 0;
  bool followClock_ = false;
  int64_t clockOffsetNs_ = 0;  // CLOCK_SECONDS = (clockOffsetNs_ + elapsedNs()) / 1 s
  uint64_t lastClockForced_ = 0;
  std::vector<Watched> watched_;
  std::vector<Change> changes_;
};

}  // namespace orvante
