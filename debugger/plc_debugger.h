// Hooks of the variable debugger that the runtime calls: start-up, per-cycle publishing,
// shutdown. Until the debugger is built they stand empty and are not exported.
#pragma once

#include "runtime/orvante_export.h"

ORVANTE_INTERNAL void __init_debug(void);
ORVANTE_INTERNAL void __publish_debug(void);
ORVANTE_INTERNAL void __cleanup_debug(void);
