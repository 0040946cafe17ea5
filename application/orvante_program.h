// The program type ORVANTE and its two operations. Placeholder: an empty instance until the
// water-supply program is built.
#pragma once

#include "iec/value_cell.h"
#include "runtime/orvante_export.h"

struct ORVANTE {
  uint8_t unused;
};

ORVANTE_EXPORT void ORVANTE_init__(ORVANTE* data__, BOOL retain);
ORVANTE_EXPORT void ORVANTE_body__(ORVANTE* data__);
