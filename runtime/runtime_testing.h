// Test seams of the lifecycle: probes called at the start, after each step and at the end of
// every cycle on the cycle thread, and a switch that makes the start-up chain fail. Hidden C++ names, never exported; unit
// tests that link the static library use them. Any thread may set them.
#pragma once

#include <cstdint>

namespace runtime::testing {

// Called on the cycle thread after the last hook of every cycle with that cycle's number;
// null removes it. The probe may take time (to make a cycle overrun).
using CycleProbe = void (*)(uint32_t tick, void* context);
void setCycleProbe(CycleProbe probe, void* context);

// Called on the cycle thread at the start of every cycle, as soon as the timer wait has
// returned and before __CURRENT_TIME is stamped; null removes it. The benchmarks record cycle
// start times through it; it must return quickly.
using CycleStartProbe = void (*)(void* context);
void setCycleStartProbe(CycleStartProbe probe, void* context);

// The steps of one cycle, in their order, as the step probe reports them on the cycle thread
// right after each: the benchmarks split a cycle's time by them.
enum class CycleStep : uint8_t {
  kStamped,         // __CURRENT_TIME taken
  kRetrieved,       // __retrieve_py_ext done
  kForcesApplied,   // saved forces of split cells applied (debugger::applyForcesBeforeScan)
  kScanned,         // config_run__ done
  kSaveOpened,      // the publishing step's fresh forces and InValidateRetainBuffer done
  kPassed,          // the publishing step's walk done (trace pass, or the retain-only pass)
  kHostSignalled,   // the trace handed to the host (InitiateDebugTransfer); absent untraced
  kSaveClosed,      // ValidateRetainBuffer done (a due save closed and handed over)
  kPublished,       // __publish_py_ext done: the cycle's work is over
};
constexpr unsigned kCycleSteps = 9;
// Called on the cycle thread after each step; null removes it. Must return quickly.
using StepProbe = void (*)(CycleStep step);
void setStepProbe(StepProbe probe);
// The cycle's own call of the step probe (cycle thread): one acquire load when none is set.
void reachedStep(CycleStep step);

// While set, __init returns 1 after running the whole chain (a failing start-up hook).
void failStartupChain(bool fail);

}  // namespace runtime::testing
