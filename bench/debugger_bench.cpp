// Cost of the debugger's per-cycle walk over the program's 294 variables: a trace pass with
// nothing, and with everything, registered; and one registration with a forced value.
// Single-threaded; the cycle's real pass runs the same code inside the debug section.
#include <benchmark/benchmark.h>

#include "debugger/plc_debugger.h"

namespace {

void tracePass() {
  debugger::buffer_cursor.store(debug_buffer, std::memory_order_relaxed);
  retain_offset = 0;
  debugger::forEachEntry(dbgvardsc, DEBUG_VARIABLE_COUNT, DebugIterator);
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
