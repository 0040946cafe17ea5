// C interface of the test-only resource of the Python cycle module: request blocks that run
// inside the real cycle, right after the program's scan (config_run__ is wrapped at link time
// in that module only; the shipped liborvante.so has none of this).
// Threads: the functions below are called from test threads; the blocks run on the cycle
// thread. Inputs are handed over through a mailbox the cycle only tries; collected replies are
// published through a single-writer log; a block's exchange state is read with atomic loads.
#pragma once

#include <cstdint>

#include "runtime/orvante_export.h"

// Block numbers of the resource, in scan order.
enum PythonCycleBlock : int {
  kCycleEvalA = 0,  // PYTHON_EVAL
  kCycleEvalB = 1,  // PYTHON_EVAL
  kCyclePoll = 2,   // PYTHON_POLL
  kCycleGear = 3,   // PYTHON_GEAR
  kCycleBlocks = 4,
};

// Replies a block can log before it stops logging.
constexpr int kCycleLogCapacity = 256;

// Sets the inputs of one block; they take effect together at the start of a later scan.
// source null keeps SOURCE; period is read by the gear only.
ORVANTE_EXPORT void python_cycle_set(int block, int en, int start, const char* source,
                                     int period);
// Copies the n-th reply (0-based) the block collected, as REPLY stood after each collect, into
// out (NUL-terminated, at most 127 bytes with the NUL); its length, or -1 when not there yet.
ORVANTE_EXPORT int python_cycle_reply(int block, int n, char* out);
// Number of replies the block has collected so far.
ORVANTE_EXPORT int python_cycle_replies(int block);
// The exchange state of a block's request (REQUEST_IDLE ... REQUEST_REPLIED), or -1 for no
// such block; and whether its trigger is latched (1) or not (0).
ORVANTE_EXPORT int python_cycle_request_state(int block);
ORVANTE_EXPORT int python_cycle_latched(int block);
// Scans of the resource so far, and scans that applied a mailbox.
ORVANTE_EXPORT uint32_t python_cycle_scans(void);
ORVANTE_EXPORT uint32_t python_cycle_applied(void);
