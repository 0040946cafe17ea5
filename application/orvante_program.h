// The program type ORVANTE, the water-supply program: its record of 294 plain cells (generated
// from the variable list) and its two operations. ORVANTE_init__ runs on the thread that starts
// the runtime, ORVANTE_body__ (one scan) on the cycle thread only.
#pragma once

#include "application/orvante_variables.h"
#include "iec/standard_blocks.h"
#include "iec/value_cell.h"
#include "runtime/orvante_export.h"

// One member per entry of ORVANTE_MEMBERS, in row order; blocks embedded in place.
struct ORVANTE {
#define ORVANTE_DECLARE_CELL_(X, NAME, TYPE) iec::PlainCell<TYPE> NAME;
#define ORVANTE_DECLARE_BLOCK_(X, NAME, BLOCK_TYPE) BLOCK_TYPE NAME;
  ORVANTE_MEMBERS(ORVANTE_DECLARE_CELL_, ORVANTE_DECLARE_BLOCK_, ~)
#undef ORVANTE_DECLARE_CELL_
#undef ORVANTE_DECLARE_BLOCK_
};

// Sets every variable to its initial value in row order (zero; EN and ENO of every block TRUE),
// whatever its flags; adds RETAIN_FLAG to every cell when retain is TRUE and never clears a flag.
// The M of each R_TRIG is retained by the block itself, whatever retain is.
ORVANTE_EXPORT void ORVANTE_init__(ORVANTE* data__, BOOL retain);
// One scan of the program: the 29 steps of the water-supply logic, every write guarded.
ORVANTE_EXPORT void ORVANTE_body__(ORVANTE* data__);
