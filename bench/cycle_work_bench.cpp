// Work of one cycle on the real program, without the timer: the scan alone; the scan and the
// trace pass with all 294 variables registered; that plus the retain writes of a save (into a
// memory stream: no file I/O); the whole cycle step as the cycle thread runs it; one cycle with
// a complete retain save (rename over the backup, create, write, flush, close). Next to them
// the limit of the work: a 535-byte copy and a walk over the 294 table entries doing nothing.
// Single-threaded: the benchmark thread plays the cycle thread (and the host's release of the
// trace buffer between cycles, outside the timed part).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "application/config0.h"
#include "bench/bench_support.h"
#include "debugger/plc_debugger.h"
#include "platform/platform.h"
#include "python_bridge/py_ext.h"
#include "runtime/gates.h"
#include "runtime/plc_main.h"
#include "runtime/retain.h"

namespace {

using orvante::bench::nowNs;
using orvante::bench::Samples;

constexpr int32_t kPeriodNs = 20'000'000;

char bench_plc_id[] = "3F2A9C0D11E4B7685A1C";

// Pays for the clock reading as the real decision does, but never says a save is due.
void clockWithoutSaves(IEC_TIME* now) {
  PLC_GetTime(now);
  *now = IEC_TIME{0, 0};
}
int noStop() { return 0; }

// The module as startPLC leaves it, minus the timer and the thread: the four gates, the
// program initialised, the retain record computed (28 bytes), tracing on with `registered`
// variables traced. No save is due unless a benchmark makes one due.
class CycleSetup {
 public:
  explicit CycleSetup(uint32_t registered) {
    debug_sem = platform::semaphoreCreate(1);
    debug_wait_sem = platform::semaphoreCreate(0);
    python_sem = platform::semaphoreCreate(1);
    python_wait_sem = platform::semaphoreCreate(0);
    PLC_ID = bench_plc_id;
    config_init__();
    __init_py_ext(0, nullptr);
    retain::initRetainInfo(GetRetainSize());
    retain::setTimeSource(clockWithoutSaves, noStop);
    ResetDebugVariables();
    for (uint32_t i = 0; i < registered; ++i) RegisterDebugVariable(i, nullptr);
    resumeDebug();  // tracing on; the section stays free
    FreeDebugData();
    __CURRENT_TIME = IEC_TIME{1'000'000, 0};
    // Past the 300 s start-up delay and armed: the steady state of a day.
    for (int i = 0; i < 302 * 50; ++i) scan();
  }
  ~CycleSetup() {
    suspendDebug(1);
    ResetDebugVariables();
    FreeDebugData();
    retain::setTimeSource(nullptr, nullptr);
    retain::resetLastSave();  // as at load: later benchmarks run their own clocks
    CleanupRetain();
    for (void** gate : {&debug_wait_sem, &debug_sem, &python_wait_sem, &python_sem}) {
      platform::semaphoreClose(*gate);
      *gate = nullptr;
    }
    PLC_ID = nullptr;
  }

  // One scan on the virtual clock: the cycle's time stamp advances by one period.
  void scan() {
    advanceClock();
    config_run__(++tick_);
  }
  void advanceClock() {
    __CURRENT_TIME.tv_nsec += kPeriodNs;
    if (__CURRENT_TIME.tv_nsec >= 1'000'000'000) {
      __CURRENT_TIME.tv_nsec -= 1'000'000'000;
      ++__CURRENT_TIME.tv_sec;
    }
  }

 private:
  uint32_t tick_ = 0;
};

void report(benchmark::State& state, Samples& s) {
  state.counters["p50_ns"] = double(s.p50());
  state.counters["p99_ns"] = double(s.p99());
  state.counters["max_ns"] = double(s.max());
}

// Runs `step` once per iteration, timing only the step; `between` runs untimed before it.
template <class Step, class Between>
void timeSteps(benchmark::State& state, Step step, Between between) {
  Samples samples;
  for (auto _ : state) {
    between();
    const int64_t t0 = nowNs();
    step();
    const int64_t t1 = nowNs();
    samples.add(t1 - t0);
    state.SetIterationTime(double(t1 - t0) * 1e-9);
  }
  report(state, samples);
}

void nothing() {}

void BM_Cycle_Scan(benchmark::State& state) {
  CycleSetup setup(DEBUG_VARIABLE_COUNT);
  timeSteps(state, [&] { setup.scan(); }, nothing);
}
BENCHMARK(BM_Cycle_Scan)->UseManualTime();

// The scan and the publishing step with every variable traced (535 bytes published), no save.
void BM_Cycle_ScanTraceAll(benchmark::State& state) {
  CycleSetup setup(DEBUG_VARIABLE_COUNT);
  timeSteps(state, [&] {
    setup.scan();
    __publish_debug();
  }, [] { FreeDebugData(); });
  state.counters["bytes"] = debugger::publishedSize();
}
BENCHMARK(BM_Cycle_ScanTraceAll)->UseManualTime();

// The same with the 28 retained values written into an open save. The save's stream is a
// memory stream opened before the step, so the writes, the checksum and the close of the save
// run as in a real save but no file is touched.
void BM_Cycle_ScanTraceRetainWrites(benchmark::State& state) {
  CycleSetup setup(DEBUG_VARIABLE_COUNT);
  static char memory[4096];
  timeSteps(state, [&] {
    setup.scan();
    __publish_debug();
  }, [] {
    FreeDebugData();
    retain_buffer = fmemopen(memory, sizeof memory, "w+");
  });
}
BENCHMARK(BM_Cycle_ScanTraceRetainWrites)->UseManualTime();

// The whole cycle step of the cycle thread (wall-clock stamp, tick, hooks, everything traced);
// the program's clock is the wall clock here, so its timers barely move.
void BM_Cycle_WholeStep(benchmark::State& state) {
  CycleSetup setup(DEBUG_VARIABLE_COUNT);
  timeSteps(state, [] { PLC_timer_notify(); }, [] { FreeDebugData(); });
}
BENCHMARK(BM_Cycle_WholeStep)->UseManualTime();

// A cycle whose publishing step makes a complete save, every iteration: the current file is
// renamed over the backup, a new one created, written, flushed and closed, in a scratch
// directory of the temporary file system.
void BM_Cycle_WithRetainSave(benchmark::State& state) {
  orvante::bench::ScratchDir scratch("orvante-save-bench-");
  CycleSetup setup(DEBUG_VARIABLE_COUNT);
  retain::setTimeSource(nullptr, nullptr);
  timeSteps(state, [] { PLC_timer_notify(); }, [] {
    FreeDebugData();
    retain::resetLastSave();
  });
}
BENCHMARK(BM_Cycle_WithRetainSave)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The limit of the traced cycle's own work: every byte of the buffer copied once and every
// entry of the table looked at once, nothing else.
uint8_t limit_source[DEBUG_BUFFER_SIZE];
uint8_t limit_target[DEBUG_BUFFER_SIZE];

void limitStep() {
  benchmark::DoNotOptimize(limit_source);
  std::memcpy(limit_target, limit_source, sizeof limit_target);
  benchmark::ClobberMemory();
  for (uint32_t i = 0; i < DEBUG_VARIABLE_COUNT; ++i) {
    const dbgvardsc_entry& entry = dbgvardsc[i];
    if (entry.type_code < UNKNOWN_CODE) benchmark::DoNotOptimize(entry.cell);
  }
}

void BM_Limit_CopyAndWalk(benchmark::State& state) {
  timeSteps(state, limitStep, nothing);
}
BENCHMARK(BM_Limit_CopyAndWalk)->UseManualTime();

// The traced cycle (scan + trace of all 294) and the limit, alternated in the same window, and
// their ratio at the median.
void BM_Cycle_WorkToLimitRatio(benchmark::State& state) {
  CycleSetup setup(DEBUG_VARIABLE_COUNT);
  Samples work, limit;
  for (auto _ : state) {
    FreeDebugData();
    int64_t t0 = nowNs();
    setup.scan();
    __publish_debug();
    int64_t t1 = nowNs();
    limitStep();
    int64_t t2 = nowNs();
    work.add(t1 - t0);
    limit.add(t2 - t1);
    state.SetIterationTime(double(t1 - t0) * 1e-9);
  }
  state.counters["work_p50_ns"] = double(work.p50());
  state.counters["limit_p50_ns"] = double(limit.p50());
  state.counters["ratio_p50"] = limit.p50() > 0 ? double(work.p50()) / double(limit.p50()) : 0.0;
}
BENCHMARK(BM_Cycle_WorkToLimitRatio)->UseManualTime();

}  // namespace
