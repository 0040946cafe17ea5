// Where the cycle's code lies: every function that runs in each cycle inside the one stretch
// that the cycle warms at its start, and the stretch small enough to warm in a few hundred
// prefetches. Catches a function that lost its placement, or a link that scattered them.
#include <gtest/gtest.h>

#include <cstdint>

#include "application/config0.h"
#include "application/orvante_program.h"
#include "application/res0.h"
#include "debugger/plc_debugger.h"
#include "iec/standard_blocks.h"
#include "runtime/retain.h"
#include "runtime/cycle_code.h"
#include "runtime/plc_main.h"

namespace {

template <class F>
uintptr_t address(F* f) {
  return reinterpret_cast<uintptr_t>(f);
}

TEST(CycleCode, EveryFunctionOfTheCycleLiesInTheStretchItWarms) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(runtime::cycleCodeStart());
  const uintptr_t end = start + runtime::cycleCodeBytes();
  struct Function {
    const char* name;
    uintptr_t at;
  };
  const Function cycle[] = {
      {"PLC_timer_notify", address(&PLC_timer_notify)},
      {"__run", address(&__run)},
      {"PLC_GetTime", address(&PLC_GetTime)},
      {"config_run__", address(&config_run__)},
      {"RES0_run__", address(&RES0_run__)},
      {"ORVANTE_body__", address(&ORVANTE_body__)},
      {"TON_body__", address(&TON_body__)},
      {"R_TRIG_body__", address(&R_TRIG_body__)},
      {"CTD_body__", address(&CTD_body__)},
      {"__publish_debug", address(&__publish_debug)},
      {"debugger::tracePass", address(&debugger::tracePass)},
      {"debugger::retainPass", address(&debugger::retainPass)},
      {"debugger::applyForcesBeforeScan", address(&debugger::applyForcesBeforeScan)},
      {"InValidateRetainBuffer", address(&InValidateRetainBuffer)},
      {"Retain", address(&Retain)},
      {"ValidateRetainBuffer", address(&ValidateRetainBuffer)},
      {"runtime::warmCycleCode", address(&runtime::warmCycleCode)},
  };
  for (const Function& f : cycle) {
    EXPECT_GE(f.at, start) << f.name << " lies before the warmed stretch";
    EXPECT_LT(f.at, end) << f.name << " lies past the warmed stretch";
  }
  // Not the whole text: code that never runs in a cycle stays out of the warm-up.
  const uintptr_t init = address(&ORVANTE_init__);
  EXPECT_TRUE(init < start || init >= end) << "ORVANTE_init__ is warmed in every cycle";
  // The sanitizers' checks make the code several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const unsigned long most = 256u * 1024;
#else
  const unsigned long most = 32u * 1024;
#endif
  EXPECT_GT(runtime::cycleCodeBytes(), 4096u);
  EXPECT_LT(runtime::cycleCodeBytes(), most) << "more than a cycle should warm";
}

}  // namespace
