// Retained variables: the retain file (layout, CRC-32, program hash), the start-up check,
// the save cycle on the cycle thread and the restore at start-up.
// Threads: the restore runs on the thread that starts the runtime, before the cycle thread
// exists; saves run on the cycle thread inside the publishing step.
// Placeholder interface: the names stay hidden until the retain unit is built.
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/orvante_export.h"

struct dbgvardsc_entry;

ORVANTE_INTERNAL void InitRetain(void);
ORVANTE_INTERNAL void CleanupRetain(void);
ORVANTE_INTERNAL void InValidateRetainBuffer(void);
ORVANTE_INTERNAL void Retain(uint32_t offset, uint32_t count, void* value);
ORVANTE_INTERNAL void ValidateRetainBuffer(void);
ORVANTE_INTERNAL void RetainIterator(dbgvardsc_entry* entry);

namespace retain {
// Second half of the debugger's start-up: computes the retain record, restores the retained
// values from the newest valid file, or logs that defaults are used.
void restoreRetainedValues();
}  // namespace retain
