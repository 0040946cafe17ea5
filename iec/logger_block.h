// The LOGGER library block: logs its TEXT at its SEVERITY on each rising edge of POST.
// Its body runs on the cycle thread; the host may force any of its cells at the same time.
// LOGGER_init__ and LOGGER_body__ are exported by name.
#pragma once

#include "iec/value_cell.h"
#include "runtime/log_rings.h"
#include "runtime/orvante_export.h"

// Instance record: plain cells in this order, EN and ENO first.
struct LOGGER {
  iec::PlainCell<BOOL> EN;
  iec::PlainCell<BOOL> ENO;
  iec::PlainCell<BOOL> POST;
  iec::PlainCell<STRING> TEXT;
  iec::PlainCell<LOG_SEVERITY> SEVERITY;
  iec::PlainCell<BOOL> POST_PREV;  // POST at the previous execution with EN TRUE
};

// EN TRUE, ENO TRUE, POST FALSE, TEXT empty, SEVERITY LOG_INFO, POST_PREV FALSE; with retain
// TRUE every cell also gets RETAIN_FLAG. Cycle thread or the start-up chain.
ORVANTE_EXPORT void LOGGER_init__(LOGGER* data__, BOOL retain);

// One execution. On a rising edge of POST it appends TEXT's characters to the ring of SEVERITY.
// Values only forcing can produce are checked here, before anything reaches the rings:
//  - SEVERITY outside LOG_CRITICAL..LOG_DEBUG: nothing is logged and ENO is FALSE for that
//    execution (the edge is still consumed, so a held POST does not retry every cycle);
//  - TEXT's len above 126: the message is the 126 characters the body holds.
// Cycle thread; never blocks, never allocates.
ORVANTE_EXPORT void LOGGER_body__(LOGGER* data__);
