// Initialisation and bodies of the standard blocks R_TRIG, TON and CTD. Bodies run on the cycle
// thread only; every write to a cell is a guarded write (IEC_SET), so a forced cell keeps its
// forced value. Cells are read through IEC_GET because the host's forcing writes them too.
#include "iec/standard_blocks.h"

#include "iec/standard_functions.h"
#include "iec/time_arithmetic.h"
#include "runtime/cycle_code.h"
#include "runtime/plc_main.h"

namespace {

// Readers take any non-zero byte as TRUE.
inline bool on(const iec::PlainCell<BOOL>& cell) { return IEC_GET(cell) != IEC_FALSE; }

inline BOOL asBool(bool b) { return b ? IEC_TRUE : IEC_FALSE; }

// The EN/ENO step every body starts with: with EN FALSE only ENO changes.
template <class Block>
inline bool enter(Block* data__) {
  if (!on(data__->EN)) {
    IEC_SET(data__->ENO, IEC_FALSE);
    return false;
  }
  IEC_SET(data__->ENO, IEC_TRUE);
  return true;
}

constexpr TIME ZERO_TIME = {0, 0};

}  // namespace

// ---- R_TRIG -------------------------------------------------------------------------------

void R_TRIG_init__(R_TRIG* data__, BOOL retain) {
  const bool r = retain != IEC_FALSE;
  iec::initCell(data__->EN, IEC_TRUE, r);
  iec::initCell(data__->ENO, IEC_TRUE, r);
  iec::initCell(data__->CLK, IEC_FALSE, r);
  iec::initCell(data__->Q, IEC_FALSE, r);
  // The edge memory is retained whatever the caller asks, so an edge is not seen twice across
  // a restart.
  iec::initCell(data__->M, IEC_FALSE, true);
}

ORVANTE_CYCLE_CODE void R_TRIG_body__(R_TRIG* data__) {
  if (!enter(data__)) return;
  // CLK is read once, so Q and M agree even if the host forces CLK between the two writes: an
  // edge is either reported now (Q TRUE, M TRUE) or left for the next execution (both FALSE).
  const bool clk = on(data__->CLK);
  IEC_SET(data__->Q, asBool(clk && !on(data__->M)));
  IEC_SET(data__->M, asBool(clk));
}

// ---- TON ----------------------------------------------------------------------------------

void TON_init__(TON* data__, BOOL retain) {
  const bool r = retain != IEC_FALSE;
  iec::initCell(data__->EN, IEC_TRUE, r);
  iec::initCell(data__->ENO, IEC_TRUE, r);
  iec::initCell(data__->IN, IEC_FALSE, r);
  iec::initCell(data__->PT, ZERO_TIME, r);
  iec::initCell(data__->Q, IEC_FALSE, r);
  iec::initCell(data__->ET, ZERO_TIME, r);
  iec::initCell(data__->PHASE, SINT{0}, r);
  iec::initCell(data__->LAST_IN, IEC_FALSE, r);
  iec::initCell(data__->NOW, ZERO_TIME, r);
  iec::initCell(data__->STARTED_AT, ZERO_TIME, r);
}

ORVANTE_CYCLE_CODE void TON_body__(TON* data__) {
  constexpr SINT IDLE = 0, TIMING = 1, ELAPSED = 2;
  if (!enter(data__)) return;
  // __CURRENT_TIME is written by the cycle thread; the race-free load keeps this correct when
  // a body runs elsewhere (tests, start-up).
  IEC_SET(data__->NOW, iec::load(__CURRENT_TIME));
  // IN is read once, so the step taken and LAST_IN agree even if the host forces IN meanwhile.
  const bool in = on(data__->IN);
  const SINT phase = IEC_GET(data__->PHASE);
  if (phase == IDLE && !on(data__->LAST_IN) && in) {
    IEC_SET(data__->PHASE, TIMING);
    IEC_SET(data__->Q, IEC_FALSE);
    IEC_SET(data__->STARTED_AT, IEC_GET(data__->NOW));
  } else if (!in) {
    IEC_SET(data__->ET, ZERO_TIME);
    IEC_SET(data__->Q, IEC_FALSE);
    IEC_SET(data__->PHASE, IDLE);
  } else if (phase == TIMING) {
    const TIME end = iec::timeSum(IEC_GET(data__->STARTED_AT), IEC_GET(data__->PT));
    if (LE_TIME(IEC_TRUE, nullptr, {end, IEC_GET(data__->NOW)})) {
      IEC_SET(data__->PHASE, ELAPSED);
      IEC_SET(data__->Q, IEC_TRUE);
      IEC_SET(data__->ET, IEC_GET(data__->PT));
    } else {
      IEC_SET(data__->ET, iec::timeDifference(IEC_GET(data__->NOW), IEC_GET(data__->STARTED_AT)));
    }
  }
  IEC_SET(data__->LAST_IN, asBool(in));
}

// ---- CTD ----------------------------------------------------------------------------------

void CTD_init__(CTD* data__, BOOL retain) {
  const bool r = retain != IEC_FALSE;
  iec::initCell(data__->EN, IEC_TRUE, r);
  iec::initCell(data__->ENO, IEC_TRUE, r);
  iec::initCell(data__->CD, IEC_FALSE, r);
  iec::initCell(data__->LD, IEC_FALSE, r);
  iec::initCell(data__->PV, INT{0}, r);
  iec::initCell(data__->Q, IEC_FALSE, r);
  iec::initCell(data__->CV, INT{0}, r);
  R_TRIG_init__(&data__->CD_EDGE, retain);
}

ORVANTE_CYCLE_CODE void CTD_body__(CTD* data__) {
  if (!enter(data__)) return;
  // A forced CD may hold any non-zero byte; the copy stores TRUE as 1.
  IEC_SET(data__->CD_EDGE.CLK, asBool(on(data__->CD)));
  R_TRIG_body__(&data__->CD_EDGE);
  if (on(data__->LD)) {
    IEC_SET(data__->CV, IEC_GET(data__->PV));
  } else if (on(data__->CD_EDGE.Q) && IEC_GET(data__->CV) > 0) {
    // CV > 0 here, so the decrement cannot leave the INT range; the count stops at 0.
    IEC_SET(data__->CV, static_cast<INT>(IEC_GET(data__->CV) - 1));
  }
  IEC_SET(data__->Q, asBool(IEC_GET(data__->CV) <= 0));
}
