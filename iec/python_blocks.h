// Instance records of the Python library blocks PYTHON_EVAL, PYTHON_POLL (one shared record,
// the request block the Python bridge works on) and PYTHON_GEAR, with their exported
// operations. Bodies run on the cycle thread; the bridge's host side touches REQUEST_STATE and
// EXCHANGE of a posted block from the host's Python thread, under the Python lock.
#pragma once

#include "iec/value_cell.h"
#include "runtime/orvante_export.h"

// Values of REQUEST_STATE: where a block's request stands in the exchange.
constexpr DWORD REQUEST_IDLE = 0;     // no request of this block is in the exchange
constexpr DWORD REQUEST_POSTED = 1;   // the block stands in the slot and waits for the host
constexpr DWORD REQUEST_TAKEN = 2;    // the host holds the source text and evaluates it
constexpr DWORD REQUEST_REPLIED = 3;  // the reply stands in EXCHANGE for the block to collect

// The request block. EXCHANGE is the text the host sees: the source while the request is
// posted or taken, the reply once replied. PENDING is SOURCE as it was when the trigger latched.
struct PYTHON_EVAL {
  iec::PlainCell<BOOL> EN;
  iec::PlainCell<BOOL> ENO;
  iec::PlainCell<BOOL> START;
  iec::PlainCell<STRING> SOURCE;
  iec::PlainCell<BOOL> DONE;
  iec::PlainCell<STRING> REPLY;
  iec::PlainCell<DWORD> REQUEST_STATE;
  iec::PlainCell<STRING> EXCHANGE;
  iec::PlainCell<STRING> PENDING;
  iec::PlainCell<BOOL> START_PREV;
  iec::PlainCell<BOOL> LATCHED;
};

// PYTHON_POLL differs from PYTHON_EVAL only in how its body calls the bridge.
typedef PYTHON_EVAL PYTHON_POLL;

// Evaluates SOURCE every PERIOD-th execution while START is TRUE, through EVALUATOR.
struct PYTHON_GEAR {
  iec::PlainCell<BOOL> EN;
  iec::PlainCell<BOOL> ENO;
  iec::PlainCell<UINT> PERIOD;
  iec::PlainCell<BOOL> START;
  iec::PlainCell<STRING> SOURCE;
  iec::PlainCell<BOOL> DONE;
  iec::PlainCell<STRING> REPLY;
  PYTHON_EVAL EVALUATOR;
  iec::PlainCell<UINT> CALL_COUNT;
  iec::PlainCell<UINT> INCREMENTED;
  iec::PlainCell<BOOL> WRAP;
  iec::PlainCell<UINT> SELECTED;
  iec::PlainCell<BOOL> TRIGGER_NOW;
};

// The init operations set every cell to its initial value (EN and ENO TRUE, the rest zero or
// empty, REQUEST_STATE REQUEST_IDLE; PYTHON_GEAR's EVALUATOR included) and add RETAIN_FLAG to
// every cell when retain is TRUE. The start-up chain, before the cycle thread exists.
// The body operations run one execution on the cycle thread: they post, poll or collect
// through the bridge (__PythonEvalFB) and never block or allocate.
ORVANTE_EXPORT void PYTHON_EVAL_init__(PYTHON_EVAL* data__, BOOL retain);
ORVANTE_EXPORT void PYTHON_EVAL_body__(PYTHON_EVAL* data__);
ORVANTE_EXPORT void PYTHON_POLL_init__(PYTHON_POLL* data__, BOOL retain);
ORVANTE_EXPORT void PYTHON_POLL_body__(PYTHON_POLL* data__);
ORVANTE_EXPORT void PYTHON_GEAR_init__(PYTHON_GEAR* data__, BOOL retain);
ORVANTE_EXPORT void PYTHON_GEAR_body__(PYTHON_GEAR* data__);
