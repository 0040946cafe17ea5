// Placeholder hooks of the variable debugger; the trace publishing unit replaces them.
#include "debugger/plc_debugger.h"

void __init_debug(void) {}
void __publish_debug(void) {}
void __cleanup_debug(void) {}
