// Placeholder hooks of the variable debugger while the runtime's gates are being built; the
// hand-over of the trace buffer replaces them.
#include "debugger/plc_debugger.h"

void __init_debug(void) {}
void __publish_debug(void) {}
void __cleanup_debug(void) {}
