// The cycle's warm-up of its own code (see cycle_code.h). Cycle thread; the extent for tests.
#include "runtime/cycle_code.h"

#include <cstdint>

namespace runtime {
namespace {

constexpr uintptr_t kCacheLine = 64;

// The markers before and after the cycle's functions: the linker sorts the three sections by
// name. Never called; `used` keeps them.
[[gnu::used, gnu::noinline, gnu::section(".text.sorted.orvante_cycle_0")]] void cycleCodeBegins() {}
[[gnu::used, gnu::noinline, gnu::section(".text.sorted.orvante_cycle_2")]] void cycleCodeEnds() {}

uintptr_t address(void (*f)()) { return reinterpret_cast<uintptr_t>(f); }

}  // namespace

ORVANTE_CYCLE_CODE void warmCycleCode() {
  const uintptr_t end = address(cycleCodeEnds);
  for (uintptr_t line = address(cycleCodeBegins) & ~(kCacheLine - 1); line < end; line += kCacheLine)
    __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 3);
}

const void* cycleCodeStart() { return reinterpret_cast<const void*>(address(cycleCodeBegins)); }
unsigned long cycleCodeBytes() {
  return static_cast<unsigned long>(address(cycleCodeEnds) - address(cycleCodeBegins));
}

}  // namespace runtime
