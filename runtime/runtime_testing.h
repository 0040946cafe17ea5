// Test seams of the lifecycle: a probe called at the end of every cycle on the cycle thread,
// and a switch that makes the start-up chain fail. Hidden C++ names, never exported; unit
// tests that link the static library use them. Any thread may set them.
#pragma once

#include <cstdint>

namespace runtime::testing {

// Called on the cycle thread after the last hook of every cycle with that cycle's number;
// null removes it. The probe may take time (to make a cycle overrun).
using CycleProbe = void (*)(uint32_t tick, void* context);
void setCycleProbe(CycleProbe probe, void* context);

// While set, __init returns 1 after running the whole chain (a failing start-up hook).
void failStartupChain(bool fail);

}  // namespace runtime::testing
