// The descriptor table of the program instance. Constant data, read by every thread.
// Interim: every entry is UNKNOWN_CODE until the program's variable list is available.
#include "debugger/variable_table.h"

#define UNKNOWN_ENTRY {nullptr, UNKNOWN_CODE}
#define UNKNOWN_7 UNKNOWN_ENTRY, UNKNOWN_ENTRY, UNKNOWN_ENTRY, UNKNOWN_ENTRY, UNKNOWN_ENTRY, UNKNOWN_ENTRY, UNKNOWN_ENTRY
#define UNKNOWN_42 UNKNOWN_7, UNKNOWN_7, UNKNOWN_7, UNKNOWN_7, UNKNOWN_7, UNKNOWN_7

const dbgvardsc_entry dbgvardsc[DEBUG_VARIABLE_COUNT] = {
    UNKNOWN_42, UNKNOWN_42, UNKNOWN_42, UNKNOWN_42, UNKNOWN_42, UNKNOWN_42, UNKNOWN_42,
};
