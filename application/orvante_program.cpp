// The water-supply program ORVANTE: its initialisation and its scan.
// ORVANTE_init__ runs on the thread that starts the runtime (before the cycle thread exists);
// ORVANTE_body__ runs on the cycle thread only. The scan allocates nothing and takes no lock.
#include "application/orvante_program.h"

#include "application/orvante_plant.h"
#include "application/orvante_variable_table.h"  // the compile-time checks of the rows
#include "iec/standard_functions.h"
#include "runtime/cycle_code.h"

void ORVANTE_init__(ORVANTE* data__, BOOL retain) {
  // Row order; a block is handed the same retain and initialises its own cells.
#define ORVANTE_INIT_CELL_(X, NAME, TYPE) iec::initCell(data__->NAME, TYPE{}, retain != 0);
#define ORVANTE_INIT_BLOCK_(X, NAME, BLOCK_TYPE) BLOCK_TYPE##_init__(&data__->NAME, retain);
  ORVANTE_MEMBERS(ORVANTE_INIT_CELL_, ORVANTE_INIT_BLOCK_, ~)
#undef ORVANTE_INIT_CELL_
#undef ORVANTE_INIT_BLOCK_
}

namespace {

using BoolCell = iec::PlainCell<BOOL>;
using DwordCell = iec::PlainCell<DWORD>;

// A BOOL cell read as a truth value: any non-zero byte is TRUE (a forced value may be any byte).
inline bool on(const BoolCell& cell) { return IEC_GET(cell) != 0; }

constexpr TIME kStartupDelay{orvante::plant::kStartupDelaySeconds, 0};
constexpr TIME kArmDelay{1, 0};
constexpr TIME kBlinkPeriod{0, 500'000'000};
constexpr TIME kPauseLength{1200, 0};
constexpr TIME kRearmDelay{0, 10'000'000};
constexpr DWORD kManualRunSeconds = orvante::plant::kManualRunSeconds;
constexpr INT kRunsPerCycle = orvante::plant::kRunsPerCycle;
constexpr int32_t kSecondsPerDay = 86'400;

// A function call with an EN input whose value and ENO are kept in two variables. When the
// value's variable is forced nothing of the call happens: the function is not called and both
// variables keep their contents. Otherwise the ENO is written, then the value, each guarded.
template <class T, class Call>
inline void callWithEno(BoolCell& eno, iec::PlainCell<T>& value, Call call) {
  if (iec::isForced(value)) return;
  BOOL enoOut = IEC_FALSE;
  const T result = call(&enoOut);
  IEC_SET(eno, enoOut != 0);
  IEC_SET(value, result);
}

// The duration move: MOVE with EN (ENO := EN; value := IN when EN, else 0), then
// IF ENO THEN RUN_DURATION := value, both read from their variables as they now stand.
inline void durationMove(ORVANTE* d, bool en, DWORD seconds, BoolCell& eno, DwordCell& value) {
  callWithEno(eno, value, [&](BOOL* enoOut) -> DWORD {
    *enoOut = en;
    return en ? seconds : 0;
  });
  if (on(eno)) IEC_SET(d->RUN_DURATION, IEC_GET(value));
}

// The slot table: time of day T(k) in seconds since midnight (passed when strictly exceeded)
// and run length D(k) in seconds, with the cells that belong to each slot.
struct Slot {
  DWORD time;
  DWORD runSeconds;
  BoolCell ORVANTE::*passed;
  BoolCell ORVANTE::*gtEno;
  BoolCell ORVANTE::*gtOut;
  R_TRIG ORVANTE::*edge;
  BoolCell ORVANTE::*moveEno;
  DwordCell ORVANTE::*moveOut;
  R_TRIG ORVANTE::*startEdge;
};
#define ORVANTE_SLOT_(K)                                                                   \
  Slot{static_cast<DWORD>(orvante::plant::kSchedule[K - 1].secondOfDay),                   \
       static_cast<DWORD>(orvante::plant::kSchedule[K - 1].runSeconds),                    \
       &ORVANTE::SLOT_##K##_PASSED, &ORVANTE::SLOT_##K##_GT_ENO,                           \
       &ORVANTE::SLOT_##K##_GT_OUT, &ORVANTE::SLOT_##K##_EDGE,                             \
       &ORVANTE::SLOT_##K##_MOVE_ENO, &ORVANTE::SLOT_##K##_MOVE_OUT,                       \
       &ORVANTE::SLOT_##K##_START_EDGE}
constexpr Slot kSlots[] = {
    ORVANTE_SLOT_(1), ORVANTE_SLOT_(2), ORVANTE_SLOT_(3), ORVANTE_SLOT_(4), ORVANTE_SLOT_(5),
    ORVANTE_SLOT_(6), ORVANTE_SLOT_(7), ORVANTE_SLOT_(8), ORVANTE_SLOT_(9),
};
static_assert(std::size(kSlots) == orvante::plant::kSchedule.size(), "one slot per row of the schedule");
#undef ORVANTE_SLOT_

// Step 9: CLOCK_SECONDS -> CLOCK_DT -> CLOCK_TOD -> TOD_SECONDS -> SECONDS_OF_DAY -> words.
inline void timeOfDay(ORVANTE* d) {
  IEC_SET(d->CLOCK_DT, (DT{static_cast<int32_t>(static_cast<uint32_t>(IEC_GET(d->CLOCK_SECONDS))), 0}));
  {
    const DT dt = IEC_GET(d->CLOCK_DT);
    int32_t seconds = dt.tv_sec % kSecondsPerDay;  // remainder with the sign of the count
    if (seconds < 0) seconds += kSecondsPerDay;
    IEC_SET(d->CLOCK_TOD, (TOD{seconds, dt.tv_nsec}));
  }
  IEC_SET(d->TOD_SECONDS, static_cast<DWORD>(IEC_GET(d->CLOCK_TOD).tv_sec));
  IEC_SET(d->SECONDS_OF_DAY, IEC_GET(d->TOD_SECONDS));
  IEC_SET(d->TOD_SECONDS_WORD, static_cast<WORD>(IEC_GET(d->SECONDS_OF_DAY) & 0xFFFFu));
  IEC_SET(d->SECONDS_OF_DAY_WORD, IEC_GET(d->TOD_SECONDS_WORD));
}

}  // namespace

ORVANTE_CYCLE_CODE void ORVANTE_body__(ORVANTE* d) {
  // 1. Start-up delay.
  IEC_SET(d->STARTUP_TIMER.IN, !on(d->MANUAL_MODE));
  IEC_SET(d->STARTUP_TIMER.PT, kStartupDelay);
  TON_body__(&d->STARTUP_TIMER);
  IEC_SET(d->AUTO_MODE, on(d->STARTUP_TIMER.Q));

  // 2. Arming delay, fed from the timer's output itself (not AUTO_MODE).
  IEC_SET(d->ARM_TIMER.IN, on(d->STARTUP_TIMER.Q));
  IEC_SET(d->ARM_TIMER.PT, kArmDelay);
  TON_body__(&d->ARM_TIMER);
  IEC_SET(d->AUTO_ARMED, on(d->ARM_TIMER.Q));

  // 3. Manual mode latch: never cleared by the program.
  IEC_SET(d->MANUAL_MODE, on(d->MANUAL_MODE) || (!on(d->AUTO_MODE) && on(d->MANUAL_REQUEST)));

  // 4. Manual start.
  IEC_SET(d->MANUAL_EDGE.CLK, on(d->MANUAL_MODE) && on(d->MANUAL_REQUEST));
  R_TRIG_body__(&d->MANUAL_EDGE);
  IEC_SET(d->MANUAL_START, on(d->MANUAL_EDGE.Q));

  // 5. Manual duration.
  durationMove(d, on(d->MANUAL_START), kManualRunSeconds, d->MANUAL_MOVE_ENO, d->MANUAL_MOVE_OUT);

  // 6.-8. Blink clock: a one-scan pulse, then the timer resets and starts again.
  IEC_SET(d->BLINK_TIMER.IN, !on(d->BLINK_PULSE));
  IEC_SET(d->BLINK_TIMER.PT, kBlinkPeriod);
  TON_body__(&d->BLINK_TIMER);
  IEC_SET(d->BLINK_PULSE, on(d->BLINK_TIMER.Q));
  IEC_SET(d->BLINK_RESET, on(d->BLINK) && on(d->BLINK_PULSE));
  IEC_SET(d->BLINK, !on(d->BLINK_RESET) && (on(d->BLINK) || on(d->BLINK_PULSE)));

  // 9. Time of day.
  timeOfDay(d);

  // 10. Schedule slots, all four sub-steps of a slot before the next slot. (Both slot loops
  // are unrolled, so each slot's cells are reached at constant offsets.)
#pragma GCC unroll 9
  for (const Slot& s : kSlots) {
    callWithEno(d->*s.gtEno, d->*s.gtOut, [&](BOOL* eno) {
      return GT__BOOL__DWORD(on(d->AUTO_MODE), eno, {IEC_GET(d->SECONDS_OF_DAY), s.time});
    });
    IEC_SET(d->*s.passed, on(d->*s.gtOut));
    R_TRIG& edge = d->*s.edge;
    IEC_SET(edge.CLK, on(d->*s.passed));
    R_TRIG_body__(&edge);
    durationMove(d, on(edge.Q), s.runSeconds, d->*s.moveEno, d->*s.moveOut);
  }

  // 11.-12. Slot start edges; a slot starts a cycle only once armed.
  bool anySlotStarted = false;
#pragma GCC unroll 9
  for (const Slot& s : kSlots) {
    R_TRIG& startEdge = d->*s.startEdge;
    IEC_SET(startEdge.CLK, on(d->*s.passed));
    R_TRIG_body__(&startEdge);
    anySlotStarted = anySlotStarted || on(startEdge.Q);
  }
  IEC_SET(d->SLOT_START, on(d->AUTO_ARMED) && anySlotStarted);

  // 13. Supply cycle latch.
  IEC_SET(d->SUPPLY_CYCLE, !on(d->CYCLE_END) && (on(d->SUPPLY_CYCLE) || on(d->SLOT_START)));

  // 14. Edges of the run's end and of the cycle's start.
  IEC_SET(d->RUN_ELAPSED_EDGE.CLK, on(d->RUN_ELAPSED));
  R_TRIG_body__(&d->RUN_ELAPSED_EDGE);
  IEC_SET(d->CYCLE_START_EDGE.CLK, on(d->SUPPLY_CYCLE));
  R_TRIG_body__(&d->CYCLE_START_EDGE);

  // 15. Run counter: loads 3 at the cycle's start, counts down at each run's end.
  IEC_SET(d->RUN_COUNTER.CD, on(d->RUN_ELAPSED_EDGE.Q));
  IEC_SET(d->RUN_COUNTER.LD, on(d->CYCLE_START_EDGE.Q));
  IEC_SET(d->RUN_COUNTER.PV, kRunsPerCycle);
  CTD_body__(&d->RUN_COUNTER);

  // 16. End of the cycle.
  IEC_SET(d->CYCLE_DONE, on(d->RUN_COUNTER.Q));
  IEC_SET(d->CYCLE_DONE_EDGE.CLK, on(d->RUN_COUNTER.Q));
  R_TRIG_body__(&d->CYCLE_DONE_EDGE);
  IEC_SET(d->CYCLE_END, on(d->CYCLE_DONE_EDGE.Q));
  IEC_SET(d->RUNS_LEFT, IEC_GET(d->RUN_COUNTER.CV));

  // 17. Branch edges of the run latch.
  IEC_SET(d->CYCLE_BRANCH_CYCLE_EDGE.CLK, on(d->SUPPLY_CYCLE));
  R_TRIG_body__(&d->CYCLE_BRANCH_CYCLE_EDGE);
  IEC_SET(d->CYCLE_BRANCH_MANUAL_EDGE.CLK, on(d->MANUAL_START));
  R_TRIG_body__(&d->CYCLE_BRANCH_MANUAL_EDGE);
  IEC_SET(d->MANUAL_BRANCH_CYCLE_EDGE.CLK, on(d->SUPPLY_CYCLE));
  R_TRIG_body__(&d->MANUAL_BRANCH_CYCLE_EDGE);
  IEC_SET(d->MANUAL_BRANCH_MANUAL_EDGE.CLK, on(d->MANUAL_START));
  R_TRIG_body__(&d->MANUAL_BRANCH_MANUAL_EDGE);

  // 18. Supply run latch; RUN_ELAPSED is last scan's, so a run ends one scan after its timer.
  {
    const bool cycleBranch =
        on(d->SUPPLY_CYCLE) &&
        ((!on(d->CYCLE_DONE) && (on(d->PAUSE_ELAPSED) || on(d->CYCLE_BRANCH_CYCLE_EDGE.Q))) ||
         on(d->CYCLE_BRANCH_MANUAL_EDGE.Q) || on(d->SUPPLY_RUN));
    const bool manualBranch =
        on(d->MANUAL_MODE) &&
        ((!on(d->CYCLE_DONE) && (on(d->PAUSE_ELAPSED) || on(d->MANUAL_BRANCH_CYCLE_EDGE.Q))) ||
         on(d->MANUAL_BRANCH_MANUAL_EDGE.Q) || on(d->SUPPLY_RUN));
    IEC_SET(d->SUPPLY_RUN, !on(d->RUN_ELAPSED) && (cycleBranch || manualBranch));
  }

  // 19. Run timer, its preset taken from RUN_DURATION in this scan.
  IEC_SET(d->RUN_TIME, (TIME{static_cast<int32_t>(IEC_GET(d->RUN_DURATION)), 0}));
  IEC_SET(d->RUN_TIMER.IN, on(d->SUPPLY_RUN));
  IEC_SET(d->RUN_TIMER.PT, IEC_GET(d->RUN_TIME));
  TON_body__(&d->RUN_TIMER);
  IEC_SET(d->RUN_ELAPSED, on(d->RUN_TIMER.Q));

  // 20.-22. Pause latch and timer.
  IEC_SET(d->PAUSE_START_EDGE.CLK, on(d->SUPPLY_CYCLE));
  R_TRIG_body__(&d->PAUSE_START_EDGE);
  IEC_SET(d->PAUSE, on(d->SUPPLY_CYCLE) && !on(d->PAUSE_ELAPSED) &&
                        ((!on(d->CYCLE_DONE) && (on(d->REARM_NOW) || on(d->PAUSE_START_EDGE.Q))) ||
                         on(d->PAUSE)));
  IEC_SET(d->PAUSE_TIMER.IN, on(d->PAUSE));
  IEC_SET(d->PAUSE_TIMER.PT, kPauseLength);
  TON_body__(&d->PAUSE_TIMER);
  IEC_SET(d->PAUSE_ELAPSED, on(d->PAUSE_TIMER.Q));

  // 23.-24. Rearm: restarts the pause timer shortly after it elapsed.
  IEC_SET(d->REARM_PENDING,
          on(d->SUPPLY_CYCLE) && !on(d->REARM_NOW) && (on(d->PAUSE_ELAPSED) || on(d->REARM_PENDING)));
  IEC_SET(d->REARM_TIMER.IN, on(d->REARM_PENDING));
  IEC_SET(d->REARM_TIMER.PT, kRearmDelay);
  TON_body__(&d->REARM_TIMER);
  IEC_SET(d->REARM_NOW, on(d->REARM_TIMER.Q));

  // 25.-27. The three supply outputs, by the runs left in the cycle.
  IEC_SET(d->RUNS_EQ_3_OUT, EQ__BOOL__INT(IEC_TRUE, nullptr, {IEC_GET(d->RUNS_LEFT), INT{3}}));
  IEC_SET(d->RUNS_LEFT_3, on(d->RUNS_EQ_3_OUT));
  IEC_SET(d->SUPPLY_OUT_1, (on(d->RUNS_LEFT_3) || on(d->MANUAL_MODE)) && on(d->SUPPLY_RUN));
  IEC_SET(d->RUNS_EQ_2_OUT, EQ__BOOL__INT(IEC_TRUE, nullptr, {IEC_GET(d->RUNS_LEFT), INT{2}}));
  IEC_SET(d->RUNS_LEFT_2, on(d->RUNS_EQ_2_OUT));
  IEC_SET(d->SUPPLY_OUT_2, on(d->RUNS_LEFT_2) && on(d->SUPPLY_RUN));
  IEC_SET(d->RUNS_EQ_1_OUT, EQ__BOOL__INT(IEC_TRUE, nullptr, {IEC_GET(d->RUNS_LEFT), INT{1}}));
  IEC_SET(d->RUNS_LEFT_1, on(d->RUNS_EQ_1_OUT));
  IEC_SET(d->SUPPLY_OUT_3, on(d->RUNS_LEFT_1) && on(d->SUPPLY_RUN));

  // 28.-29. Lamps.
  IEC_SET(d->SUPPLY_LAMP, (on(d->BLINK) && on(d->SUPPLY_CYCLE)) || on(d->SUPPLY_RUN));
  IEC_SET(d->STATUS_LAMP, on(d->AUTO_MODE) || (on(d->BLINK) && !on(d->MANUAL_MODE)) ||
                              (on(d->BLINK_PULSE) && on(d->MANUAL_MODE)));
}
