// Test seam of forcing: a probe that the forcing host thread calls at the steps of a split-cell
// force where another thread's move decides the outcome, so that a test can make that move
// there. Hidden C++ names, never exported; unit tests that link the static library use them.
// Any thread may set the probe; it is called on the forcing thread.
#pragma once

namespace debugger::testing {

enum class SplitForceStep {
  SawCyclesRunning,  // the force found that a cycle can run, and has not yet marked its value
  MarkedFresh,       // it marked its value fresh, and has not yet looked at the cycles again
  HalfCopied,        // while no cycle can run, it wrote the first half of a value into the cell
};
// Null removes it.
using SplitForceProbe = void (*)(SplitForceStep step);
void setSplitForceProbe(SplitForceProbe probe);

}  // namespace debugger::testing
