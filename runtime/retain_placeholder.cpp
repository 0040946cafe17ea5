// Placeholder retain calls: nothing is saved or restored until the retain unit is built.
#include "runtime/retain.h"

void InitRetain(void) {}
void CleanupRetain(void) {}
void InValidateRetainBuffer(void) {}
void Retain(uint32_t, uint32_t, void*) {}
void ValidateRetainBuffer(void) {}
void RetainIterator(dbgvardsc_entry*) {}

namespace retain {
void restoreRetainedValues() {}
}  // namespace retain
