// Cost of the debugger's per-cycle walk over the program's 294 variables: a trace pass with
// nothing, and with everything, registered (also as a walk calling DebugIterator per entry);
// and one registration with a forced value.
// Single-threaded; the cycle's real pass runs the same code inside the debug section.
#include <benchmark/benchmark.h>

#include "debugger/plc_debugger.h"

namespace {

void tracePass() {
  debugger::buffer_cursor.store(debug_buffer, std::memory_order_relaxed);
  retain_offset = 0;
  debugger::tracePass(dbgvardsc, DEBUG_VARIABLE_COUNT);
}

void BM_TracePassNothingRegistered(benchmark::State& state) {
  ResetDebugVariables();
  for (auto _ : state) {
    tracePass();
    benchmark::DoNotOptimize(debug_buffer[0]);
  }
}
BENCHMARK(BM_TracePassNothingRegistered);

void BM_TracePassEverythingRegistered(benchmark::State& state) {
  for (uint32_t i = 0; i < DEBUG_VARIABLE_COUNT; ++i) RegisterDebugVariable(i, nullptr);
  for (auto _ : state) {
    tracePass();
    benchmark::DoNotOptimize(debug_buffer[0]);
  }
  state.counters["bytes"] = debugger::publishedSize();
  ResetDebugVariables();
}
BENCHMARK(BM_TracePassEverythingRegistered);

// The same pass as a walk that calls the exported per-variable step for every entry (how the
// publishing step walked before it took the resolved table): the figure the pass is compared to.
void BM_TracePassEverythingRegisteredByIterator(benchmark::State& state) {
  for (uint32_t i = 0; i < DEBUG_VARIABLE_COUNT; ++i) RegisterDebugVariable(i, nullptr);
  for (auto _ : state) {
    debugger::buffer_cursor.store(debug_buffer, std::memory_order_relaxed);
    retain_offset = 0;
    debugger::forEachEntry(dbgvardsc, DEBUG_VARIABLE_COUNT, DebugIterator);
    benchmark::DoNotOptimize(debug_buffer[0]);
  }
  ResetDebugVariables();
}
BENCHMARK(BM_TracePassEverythingRegisteredByIterator);

void BM_ForceOneVariable(benchmark::State& state) {
  LWORD value = 0;
  for (auto _ : state) {
    ++value;
    RegisterDebugVariable(0, &value);
  }
  ResetDebugVariables();
}
BENCHMARK(BM_ForceOneVariable);

}  // namespace
