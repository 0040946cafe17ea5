// The configuration Config0: timing constants and the hand-over to the resource RES0.
// Threads: config_init__ on the controlling thread, config_run__ on the cycle thread.
#include "application/config0.h"

#include "application/res0.h"
#include "runtime/cycle_code.h"

uint64_t common_ticktime__ = 20000000;
uint32_t greatest_tick_count__ = 0;

void config_init__(void) { RES0_init__(); }

ORVANTE_CYCLE_CODE void config_run__(uint32_t tick) { RES0_run__(tick); }
