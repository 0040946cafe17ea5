// Tick alignment: calibrates against an outside periodic event and re-arms the cycle timer so
// that the cycles keep a chosen phase to it. align_tick runs on the host thread that observes
// the event; it reads the cycle thread's __tick and __CURRENT_TIME without a lock.
#pragma once

#include <cstdint>

#include "iec/iec_types.h"
#include "runtime/orvante_export.h"

// One occurrence of the outside event. phase_percent < 0: a calibration event. phase_percent
// >= 0: align the cycle so that the event falls phase_percent % of a period into a cycle.
// Any host thread; calls are serialised (a second caller waits for the first). Never touches
// the cycle thread's words, only re-arms the timer through PLC_SetTimer. While the runtime is
// stopped (no cycle timer) a call counts and measures as it would while running (a calibration
// may begin, go on or end), and only the re-arming is left out, without a word. No result.
ORVANTE_EXPORT void align_tick(int phase_percent);

namespace orvante::alignment {

// States of calibration_count besides the counting values 0, 1, 2, ...
constexpr int32_t kIdle = -1;
constexpr int32_t kCalibrated = -2;

// The alignment state. One instance lives in static storage behind align_tick (from load to
// unload, untouched by startPLC/stopPLC); tests hold their own.
struct State {
  int32_t calibration_count = kIdle;
  IEC_TIME cal_begin = {0, 0};
  int64_t Tsync = 0;     // measured average sync period, ns
  int32_t Nticks = 0;    // whole cycle periods in Tsync
  int64_t FreqCorr = 0;  // see endCalibration
  uint32_t last_tick = 0;  // cycle last re-armed in the fast-sync mode (Nticks <= 0)
};

// Everything one event depends on besides the state, read once at the event.
struct Event {
  int32_t phase_percent = 0;
  IEC_TIME now = {0, 0};          // the clock at the event (PLC_GetTime)
  IEC_TIME cycle_start = {0, 0};  // __CURRENT_TIME: when the current cycle started
  uint32_t tick = 0;              // __tick: the current cycle's number
  uint64_t ticktime = 0;          // common_ticktime__: the configured cycle period, ns
};

enum class Outcome {
  Calibrating,          // calibration event counted (or a calibration begun)
  IgnoredIdle,          // sync event before any usable calibration
  CalibrationRejected,  // the measurement was unusable; back to idle
  IgnoredSameCycle,     // fast-sync mode: the timer was already re-armed in this cycle
  IgnoredPeriod,        // the configured cycle period is 0 or beyond what alignment handles
  Armed,                // re-arm the timer with next/period
};

struct Decision {
  Outcome outcome = Outcome::IgnoredIdle;
  int64_t phase = 0;    // how far the current cycle had progressed at the event, ns
  int64_t next = 0;     // ns from now to the first expiry (>= 0)
  uint64_t period = 0;  // ns between the following expiries (> 0)
};

// The whole of align_tick without the clock, the cycle's words and the timer: updates state
// for one event and says whether and how to re-arm the timer. Pure and deterministic.
Decision onEvent(State& state, const Event& event);

namespace testing {
// A copy of the state behind align_tick. Any thread (takes align_tick's mutex).
State current();
}  // namespace testing

}  // namespace orvante::alignment
