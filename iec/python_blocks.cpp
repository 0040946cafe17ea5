// PYTHON_EVAL, PYTHON_POLL and PYTHON_GEAR: initialisation and bodies. Bodies run on the
// cycle thread; the exchange step itself (__PythonEvalFB) belongs to the Python bridge.
#include "iec/python_blocks.h"

#include "iec/standard_functions.h"
#include "python_bridge/py_ext.h"

namespace {

// Initialises and runs the Python request blocks and the gear that triggers one periodically.
// PYTHON_EVAL and PYTHON_POLL share both helpers and differ only in the poll argument given to the
// bridge. The gear counts its enabled executions, turns the wrap of that count into its
// evaluator's START, runs the evaluator and copies the outcome back, all in one execution.
const IEC_STRING kEmpty{};

inline BOOL asBool(BOOL raw) { return raw != IEC_FALSE ? IEC_TRUE : IEC_FALSE; }

void initRequestBlock(PYTHON_EVAL* b, BOOL retain) {
  bool r = retain != IEC_FALSE;
  iec::initCell(b->EN, IEC_TRUE, r);
  iec::initCell(b->ENO, IEC_TRUE, r);
  iec::initCell(b->START, IEC_FALSE, r);
  iec::initCell(b->SOURCE, kEmpty, r);
  iec::initCell(b->DONE, IEC_FALSE, r);
  iec::initCell(b->REPLY, kEmpty, r);
  iec::initCell(b->REQUEST_STATE, REQUEST_IDLE, r);
  iec::initCell(b->EXCHANGE, kEmpty, r);
  iec::initCell(b->PENDING, kEmpty, r);
  iec::initCell(b->START_PREV, IEC_FALSE, r);
  iec::initCell(b->LATCHED, IEC_FALSE, r);
}

// With EN FALSE the bridge is not called, so this block takes no step in its exchange until it is
// enabled again.
void requestBody(PYTHON_EVAL* b, int poll) {
  if (IEC_GET(b->EN) == IEC_FALSE) {
    IEC_SET(b->ENO, IEC_FALSE);
    return;
  }
  IEC_SET(b->ENO, IEC_TRUE);
  __PythonEvalFB(poll, b);
}

}  // namespace

void PYTHON_EVAL_init__(PYTHON_EVAL* data__, BOOL retain) { initRequestBlock(data__, retain); }
void PYTHON_EVAL_body__(PYTHON_EVAL* data__) { requestBody(data__, 0); }
void PYTHON_POLL_init__(PYTHON_POLL* data__, BOOL retain) { initRequestBlock(data__, retain); }
void PYTHON_POLL_body__(PYTHON_POLL* data__) { requestBody(data__, 1); }

void PYTHON_GEAR_init__(PYTHON_GEAR* data__, BOOL retain) {
  bool r = retain != IEC_FALSE;
  iec::initCell(data__->EN, IEC_TRUE, r);
  iec::initCell(data__->ENO, IEC_TRUE, r);
  iec::initCell(data__->PERIOD, UINT{0}, r);
  iec::initCell(data__->START, IEC_FALSE, r);
  iec::initCell(data__->SOURCE, kEmpty, r);
  iec::initCell(data__->DONE, IEC_FALSE, r);
  iec::initCell(data__->REPLY, kEmpty, r);
  // The gear's body never writes EVALUATOR.EN, so the TRUE set here is what lets the evaluator
  // run.
  PYTHON_EVAL_init__(&data__->EVALUATOR, retain);
  iec::initCell(data__->CALL_COUNT, UINT{0}, r);
  iec::initCell(data__->INCREMENTED, UINT{0}, r);
  iec::initCell(data__->WRAP, IEC_FALSE, r);
  iec::initCell(data__->SELECTED, UINT{0}, r);
  iec::initCell(data__->TRIGGER_NOW, IEC_FALSE, r);
}

void PYTHON_GEAR_body__(PYTHON_GEAR* data__) {
  PYTHON_GEAR* g = data__;
  if (IEC_GET(g->EN) == IEC_FALSE) {
    IEC_SET(g->ENO, IEC_FALSE);
    return;
  }
  IEC_SET(g->ENO, IEC_TRUE);
  // The count advances whether or not START is TRUE. With PERIOD 3, CALL_COUNT goes 1, 2, 0 and
  // WRAP is TRUE on the third execution.
  IEC_SET(g->INCREMENTED, ADD__UINT__UINT(IEC_TRUE, nullptr, {IEC_GET(g->CALL_COUNT), UINT{1}}));
  IEC_SET(g->WRAP, EQ__BOOL__UINT(IEC_TRUE, nullptr, {IEC_GET(g->PERIOD), IEC_GET(g->INCREMENTED)}));
  // WRAP is read back from its cell, so a forced WRAP steers both the reset and the trigger.
  IEC_SET(g->SELECTED, IEC_GET(g->WRAP) != IEC_FALSE ? UINT{0} : IEC_GET(g->INCREMENTED));
  IEC_SET(g->CALL_COUNT, IEC_GET(g->SELECTED));
  IEC_SET(g->TRIGGER_NOW, AND__BOOL__BOOL(IEC_TRUE, nullptr, {IEC_GET(g->WRAP), IEC_GET(g->START)}));
  // BOOL copies store 0 or 1, whatever non-zero byte a forced source holds.
  IEC_SET(g->EVALUATOR.START, asBool(IEC_GET(g->TRIGGER_NOW)));
  IEC_SET(g->EVALUATOR.SOURCE, IEC_GET(g->SOURCE));
  // Called on each enabled execution, not just on a trigger, because a request needs later calls
  // to be collected. DONE and REPLY are copied afterwards to show this execution's result.
  PYTHON_EVAL_body__(&g->EVALUATOR);
  IEC_SET(g->DONE, asBool(IEC_GET(g->EVALUATOR.DONE)));
  IEC_SET(g->REPLY, IEC_GET(g->EVALUATOR.REPLY));
}
