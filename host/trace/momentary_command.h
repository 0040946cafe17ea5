// Momentary commands: a press of one of the program's push-button inputs (the Manual request)
// as a pulse that the host ends by itself. A press forces the input TRUE through the watcher,
// the path of the console's force; each renewal moves the pulse's end out; a let-go, or renewals
// that stop coming, end it. The end puts FALSE into the input and withdraws that input's force
// only, so no force is left behind to mask another source of the input (a field button over
// remote I/O): the program never writes its inputs, and a bare release would keep TRUE there.
//
// Threads: press(), letGo() and pulse() from any thread (the console's command thread, the web
// server's connection threads, the Modbus connection threads); the ender thread, started and
// stopped by the main thread, ends the pulses that are due. One mutex guards the pulses and is
// held only for the bookkeeping and the watcher's queueing calls, which never wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/module/variable_catalog.h"
#include "host/trace/trace_watcher.h"

namespace host {

// The program's push-button inputs: BOOL inputs that a person presses and lets go.
inline const std::vector<std::string> kPushButtonInputs = {std::string(orvante::plant::kManualRequest)};

class MomentaryCommands {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // A pulse lasts at least this long: even the shortest click is seen by many scans (20 ms each).
  static constexpr std::chrono::milliseconds kShortestPulse{300};
  // A held web button is renewed every 200 ms; its pulse ends this long after the last renewal.
  static constexpr std::chrono::milliseconds kRenewalTimeout{1000};
  // The console's press without a length, and a Modbus write of TRUE to the input's coil.
  static constexpr std::chrono::milliseconds kConsolePulse{1000};
  static constexpr std::chrono::milliseconds kModbusPulse{1000};
  // A command of another front end (a Sparkplug DCMD write of TRUE), renewed by each repeat.
  static constexpr std::chrono::milliseconds kCommandPulse{1000};
  // The longest pulse one press may ask for.
  static constexpr std::chrono::milliseconds kLongestPulse{600'000};

  struct Pulse {
    bool held = false;                  // a pulse runs: the input is forced TRUE
    std::chrono::milliseconds left{0};  // until the host ends it, unless it is renewed
  };

  // `now`: the clock of the pulses' ends (tests step their own and call endDue()).
  MomentaryCommands(const VariableCatalog& catalog, TraceWatcher& watcher, Now now = Clock::now);
  ~MomentaryCommands();
  MomentaryCommands(const MomentaryCommands&) = delete;
  MomentaryCommands& operator=(const MomentaryCommands&) = delete;

  // The push-button input of that name (case ignored), a BOOL; null for any other variable.
  const Variable* pressable(std::string_view name) const;
  // Starts a pulse of the input, or renews the running one: it ends `length` from now at the
  // earliest (clamped to kShortestPulse..kLongestPulse). Not held after stop().
  Pulse press(const Variable& input, std::chrono::milliseconds length);
  // Ends the pulse as soon as it has lasted kShortestPulse; nothing when none runs.
  Pulse letGo(const Variable& input);
  Pulse pulse(const Variable& input) const;

  // Ends every pulse whose end has come. Returns the earliest end still ahead.
  std::optional<Clock::time_point> endDue();

  // The ender thread: ends pulses on time without any renewal or let-go coming.
  void start();
  // Ends every running pulse at once, refuses later presses and joins the ender. Idempotent.
  void stop();

  // The started instance, for the front ends built without a reference to it (the Modbus
  // request handlers); null before start() and after stop(). It outlives every front end.
  static MomentaryCommands* running() { return running_.load(std::memory_order_acquire); }

 private:
  struct Running {
    Clock::time_point started;
    Clock::time_point ends;
  };
  Pulse pulseLocked(uint32_t index, Clock::time_point now) const;
  void endLocked(uint32_t index);

  const VariableCatalog& catalog_;
  TraceWatcher& watcher_;
  Now now_;
  std::vector<const Variable*> inputs_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint32_t, Running> pulses_;  // by variable index
  bool stopped_ = false;
  std::thread ender_;
  static inline std::atomic<MomentaryCommands*> running_{nullptr};
};

}  // namespace host
