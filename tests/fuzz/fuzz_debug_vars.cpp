// Fuzz target: RegisterDebugVariable with random indices and values (each value a heap block
// of exactly the variable's size, so that a read past it is an address-sanitizer finding),
// ResetDebugVariables, and cycles of the program ORVANTE with the publishing step, the trace
// switched on. After every cycle the published buffer must be exactly the registered
// variables' records, forced ones showing their forced values, and every forced cell must hold
// its forced value. Undefined behaviour in the program on forced inputs is a finding as well.
// Single-threaded: the target plays the cycle thread and the host.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "application/config0.h"
#include "debugger/plc_debugger.h"
#include "platform/platform.h"
#include "runtime/gates.h"
#include "runtime/plc_main.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

struct Model {
  bool registered[DEBUG_VARIABLE_COUNT] = {};
  std::optional<std::vector<uint8_t>> forced[DEBUG_VARIABLE_COUNT];
};

uint32_t sizeOf(uint32_t index) { return debugger::typeSize(dbgvardsc[index].type_code); }

void check(const Model& m) {
  uint32_t tick = 0, size = 0;
  void* buffer = nullptr;
  if (GetDebugData(&tick, &size, &buffer) != 0) std::abort();
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  uint32_t at = 0;
  for (uint32_t i = 0; i < DEBUG_VARIABLE_COUNT; ++i) {
    if (!m.registered[i]) continue;
    const uint32_t n = sizeOf(i);  // the program has no STRING
    if (at + n > size) std::abort();
    if (m.forced[i] && std::memcmp(bytes + at, m.forced[i]->data(), n) != 0) std::abort();
    at += n;
  }
  if (at != size) std::abort();
  if (FreeDebugData() != 1) std::abort();
  for (uint32_t i = 0; i < DEBUG_VARIABLE_COUNT; ++i)
    if (m.forced[i] && std::memcmp(dbgvardsc[i].cell, m.forced[i]->data(), sizeOf(i)) != 0)
      std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The two debug gates, as a start creates them; the trace switch on.
  debug_sem = platform::semaphoreCreate(1);
  debug_wait_sem = platform::semaphoreCreate(0);
  if (!debug_sem || !debug_wait_sem) std::abort();
  suspendDebug(0);
  resumeDebug();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  ResetDebugVariables();
  config_init__();
  auto model = std::make_unique<Model>();
  __CURRENT_TIME = {1700000000 + static_cast<int32_t>(in.u16()) * 60, 0};

  for (int ops = 0; !in.done() && ops < 500; ++ops) {
    const uint8_t op = in.u8();
    switch (op % 3) {
      case 0: {  // register, with a value when the low bit says so
        const uint32_t index = op & 0x80 ? in.u32() : in.u16() % (DEBUG_VARIABLE_COUNT + 6);
        const bool valid = index < DEBUG_VARIABLE_COUNT;
        const uint32_t n = valid ? sizeOf(index) : 0;
        const bool withValue = (op & 0x08) != 0;
        auto* value = withValue ? static_cast<uint8_t*>(std::malloc(n)) : nullptr;
        if (withValue) in.bytes(value, n);
        RegisterDebugVariable(index, value);
        if (valid) {
          model->registered[index] = true;
          if (withValue) model->forced[index] = std::vector<uint8_t>(value, value + n);
        }
        std::free(value);
        break;
      }
      case 1:
        ResetDebugVariables();
        for (uint32_t i = 0; i < DEBUG_VARIABLE_COUNT; ++i) {
          model->registered[i] = false;
          model->forced[i].reset();
        }
        break;
      default: {  // cycles, the clock advancing by up to a minute each
        const int cycles = 1 + in.u8() % 8;
        for (int c = 0; c < cycles; ++c) {
          const uint32_t ms = in.u16();
          __CURRENT_TIME.tv_nsec += static_cast<int32_t>(ms % 1000) * 1000000;
          __CURRENT_TIME.tv_sec += static_cast<int32_t>(ms / 1000) + __CURRENT_TIME.tv_nsec / 1000000000;
          __CURRENT_TIME.tv_nsec %= 1000000000;
          ++__tick;
          config_run__(__tick);
          __publish_debug();
          check(*model);
        }
        break;
      }
    }
  }
  return 0;
}
