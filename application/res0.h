// The resource RES0: the task TASK0 (fires every cycle, no condition) and the only program
// instance RES0__INSTANCE0 of the program ORVANTE.
// Threads: RES0_init__ on the controlling thread at start-up; RES0_run__ on the cycle thread.
#pragma once

#include <cstdint>

#include "application/orvante_program.h"
#include "iec/iec_types.h"
#include "runtime/orvante_export.h"

// Trigger flag of TASK0: a bare byte, not a value cell. FALSE after start-up, TRUE from the
// first cycle on. Written by the resource only; readable by any thread.
ORVANTE_EXPORT BOOL TASK0;
// The program instance; all bytes zero when the module is loaded.
ORVANTE_EXPORT ORVANTE RES0__INSTANCE0;

// Clears TASK0 and initialises the instance with retain FALSE. Controlling thread.
ORVANTE_EXPORT void RES0_init__(void);
// Sets TASK0 and runs one scan of the instance; `tick` is not used. Cycle thread; never blocks.
ORVANTE_EXPORT void RES0_run__(uint32_t tick);
