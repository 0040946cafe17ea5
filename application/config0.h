// The configuration Config0: its two timing constants and the entry points through which the
// runtime starts the application once and runs it once per cycle.
// Threads: config_init__ on the controlling thread before the cycle thread exists;
// config_run__ on the cycle thread only. The host may store the constants before startPLC.
#pragma once

#include <cstdint>

#include "runtime/orvante_export.h"

// Cycle period in ns (20 ms). The start-up chain sets 1 ms when it finds 0.
ORVANTE_EXPORT uint64_t common_ticktime__;
// Modulus of the cycle counter; 0 = no modulus (wraps at 2^32).
ORVANTE_EXPORT uint32_t greatest_tick_count__;

// Initialises the resource and its program instance. Controlling thread; never blocks.
ORVANTE_EXPORT void config_init__(void);
// Runs the resource's task once; `tick` is the cycle number. Cycle thread; never blocks.
ORVANTE_EXPORT void config_run__(uint32_t tick);
