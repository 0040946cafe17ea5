// Tick alignment: the calibration and alignment arithmetic (onEvent, pure) and align_tick, the
// host-side wrapper that reads the clock and the cycle's words and re-arms the cycle timer.
// Threads: align_tick on any host thread (serialised by its own mutex); never the cycle thread.
#include "runtime/tick_alignment.h"

#include <climits>
#include <mutex>

#include "application/config0.h"
#include "runtime/plc_main.h"
#include "runtime/shared_word.h"

namespace orvante::alignment {
namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;

// Largest cycle period the alignment works with: the periods of the arithmetic (below twice
// this bound, plus a phase below 2^31 ns) then stay far inside int64.
constexpr uint64_t kMaxTicktime = static_cast<uint64_t>(INT64_MAX) / 400;

int64_t elapsedNs(IEC_TIME from, IEC_TIME to) {
  return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * kNsPerSec +
         (static_cast<int64_t>(to.tv_nsec) - from.tv_nsec);
}

bool usableTicktime(uint64_t ticktime) { return ticktime > 0 && ticktime <= kMaxTicktime; }

void calibrationEvent(State& s, IEC_TIME now) {
  // A new calibration starts from idle or calibrated. A counter about to overflow (2^31
  // events) restarts from this event too, so that the measured average stays correct.
  if (s.calibration_count < 0 || s.calibration_count == INT32_MAX) {
    s.cal_begin = now;
    s.calibration_count = 0;
  } else {
    ++s.calibration_count;
  }
}

// Ends a calibration at the sync event `now`. A measurement that cannot describe a sync period
// (Tsync <= 0: the whole calibration within one clock step, or the clock set back; a period of
// more than 2^31 cycles; no usable cycle period) is dropped, the previous measurement is kept
// unused, and the state goes back to idle until the host calibrates again.
bool endCalibration(State& s, IEC_TIME now, uint64_t ticktime) {
  const int64_t intervals = static_cast<int64_t>(s.calibration_count) + 1;
  const int64_t tsync = elapsedNs(s.cal_begin, now) / intervals;
  if (tsync <= 0 || !usableTicktime(ticktime)) {
    s.calibration_count = kIdle;
    return false;
  }
  const uint64_t cycles = static_cast<uint64_t>(tsync) / ticktime;
  if (cycles > static_cast<uint64_t>(INT32_MAX)) {
    s.calibration_count = kIdle;
    return false;
  }
  s.Tsync = tsync;
  s.Nticks = static_cast<int32_t>(cycles);
  if (s.Nticks > 0) {
    // What the sync period has beyond Nticks whole cycle periods.
    s.FreqCorr = static_cast<int64_t>(static_cast<uint64_t>(tsync) % ticktime);
  } else {
    // ticktime + FreqCorr is the smallest whole multiple of Tsync above ticktime.
    s.FreqCorr = tsync - static_cast<int64_t>(ticktime % static_cast<uint64_t>(tsync));
  }
  s.calibration_count = kCalibrated;
  return true;
}

// How far the current cycle had progressed at the event: a signed 32-bit count of nanoseconds
// (about +-2.147 s; beyond that it wraps), widened to 64 bits.
int64_t phaseNs(IEC_TIME cycle_start, IEC_TIME now) {
  const uint32_t seconds = static_cast<uint32_t>(now.tv_sec) - static_cast<uint32_t>(cycle_start.tv_sec);
  const uint32_t nanoseconds =
      seconds * 1'000'000'000u + static_cast<uint32_t>(now.tv_nsec) - static_cast<uint32_t>(cycle_start.tv_nsec);
  return static_cast<int32_t>(nanoseconds);
}

Decision align(State& s, const Event& e) {
  Decision d;
  if (!usableTicktime(e.ticktime)) {
    d.outcome = Outcome::IgnoredPeriod;
    return d;
  }
  // The products and sums below are exact in 128 bits for every phase_percent, however large;
  // only a first expiry or period that comes out negative or zero is corrected at the end.
  using Wide = __int128;
  const Wide ticktime = static_cast<int64_t>(e.ticktime);
  const Wide percent = e.phase_percent;
  d.phase = phaseNs(e.cycle_start, e.now);

  // `reference` is the period the schedule approximates: the sync period spread over Nticks
  // cycles, or, when the sync events come faster than the cycle, the smallest multiple of Tsync
  // above a cycle. It stands in for a period that would come out 0 or less.
  Wide reference = 0, adjusted = 0, period = 0;
  if (s.Nticks > 0) {
    const Wide corrected = ticktime + s.FreqCorr / s.Nticks;
    const Wide shift = percent * corrected / 100;
    // The phase error spread over the Nticks cycles up to the next sync event.
    adjusted = ticktime + (s.FreqCorr + d.phase - shift) / s.Nticks;
    period = s.Nticks == 1 ? corrected : adjusted;
    reference = corrected;
  } else {
    // At most one re-arm per cycle. Comparing for equality (not <=) lets the first event of
    // every new cycle through, also after __tick has wrapped.
    if (e.tick == s.last_tick) {
      d.outcome = Outcome::IgnoredSameCycle;
      return d;
    }
    s.last_tick = e.tick;
    const Wide shift = percent * s.Tsync / 100;
    adjusted = ticktime + s.FreqCorr + d.phase - shift;
    period = adjusted;
    reference = ticktime + s.FreqCorr;
  }
  Wide next = adjusted - d.phase;
  // A period of 0 or less (a large phase_percent, or a cycle period changed since the
  // calibration) would stall the cycle as a huge unsigned one: the reference period instead.
  if (period <= 0) period = reference;
  // A first expiry in the past (a cycle that overran its period, a large phase_percent):
  // expire at once.
  if (next < 0) next = 0;
  // Both are now at most a few cycle periods plus 2^32 ns: far inside 64 bits.
  d.next = static_cast<int64_t>(next);
  d.period = static_cast<uint64_t>(period);
  d.outcome = Outcome::Armed;
  return d;
}

}  // namespace

Decision onEvent(State& state, const Event& event) {
  if (event.phase_percent < 0) {
    calibrationEvent(state, event.now);
    return Decision{Outcome::Calibrating, 0, 0, 0};
  }
  if (state.calibration_count >= 0) {
    if (!endCalibration(state, event.now, event.ticktime))
      return Decision{Outcome::CalibrationRejected, 0, 0, 0};
  } else if (state.calibration_count != kCalibrated) {
    return Decision{Outcome::IgnoredIdle, 0, 0, 0};
  }
  return align(state, event);
}

}  // namespace orvante::alignment

namespace {

using orvante::alignment::Event;

// Only align_tick touches this state; the mutex makes overlapping host calls wait instead of
// racing on it.
std::mutex g_align_mutex;
orvante::alignment::State g_align_state;

}  // namespace

namespace orvante::alignment::testing {
State current() {
  std::lock_guard<std::mutex> lock(g_align_mutex);
  return g_align_state;
}
}  // namespace orvante::alignment::testing

namespace {

bool sameTime(IEC_TIME a, IEC_TIME b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Reads the clock together with the start stamp of the cycle that runs at that reading. A stamp
// that reads the same before and after the clock reading was not replaced meanwhile, so it is
// the start of the cycle running at `now` and lies at or before it. Retries are bounded: a
// last, still unsettled reading is off by one cycle at most, which the next event corrects.
void readEventInputs(Event& e) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const IEC_TIME before = runtime::currentCycleTime();
    e.tick = runtime::currentTick();
    PLC_GetTime(&e.now);
    e.cycle_start = runtime::currentCycleTime();
    if (sameTime(before, e.cycle_start)) break;
  }
  // The host or the start-up chain may store a new period before a start.
  e.ticktime = runtime::loadWord(common_ticktime__);
}

}  // namespace

void align_tick(int phase_percent) {
  std::lock_guard<std::mutex> lock(g_align_mutex);
  // The state lives from load to unload: calibration events, and the sync event that ends a
  // calibration, count and measure whether or not a cycle runs (the clock runs either way).
  Event event;
  event.phase_percent = phase_percent;
  readEventInputs(event);
  const auto decision = orvante::alignment::onEvent(g_align_state, event);
  // Stopped (or never started): there is no timer to re-arm; that alone is skipped, silently.
  if (decision.outcome == orvante::alignment::Outcome::Armed && runtime::loadWord(PLC_timer) != nullptr)
    PLC_SetTimer(decision.next, decision.period);
}
