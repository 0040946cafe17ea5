// The resource RES0: its task flag and program instance, initialised at start-up and run
// once per cycle. Threads: RES0_init__ on the controlling thread, RES0_run__ on the cycle.
#include "application/res0.h"
#include "runtime/cycle_code.h"

#include <atomic>

BOOL TASK0 = IEC_FALSE;
// Static storage without an initialiser: zero-initialised, every flag byte 0 at load.
ORVANTE RES0__INSTANCE0;

void RES0_init__(void) {
  std::atomic_ref<BOOL>(TASK0).store(IEC_FALSE, std::memory_order_relaxed);
  ORVANTE_init__(&RES0__INSTANCE0, IEC_FALSE);
}

ORVANTE_CYCLE_CODE void RES0_run__(uint32_t) {
  std::atomic_ref<BOOL>(TASK0).store(IEC_TRUE, std::memory_order_relaxed);
  ORVANTE_body__(&RES0__INSTANCE0);
}
