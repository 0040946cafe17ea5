// The cycle's work in the running module while K host threads hammer the gates, against the same K
// threads only spinning, side by side: each iteration runs one phase of each, so both see the same
// window of a shared machine. The work of a cycle is the time from its start (the timer wait has
// returned) to the end of its last hook, taken by the cycle probes on the cycle thread; all 294
// variables are traced and a host thread collects every buffer in both phases; the cycles that
// published a trace are also compared on their own. Hammering threads loop on
// suspendDebug(1)/resumeDebug() (even ones) and LockPython()/UnLockPython() (odd ones), which the
// cycle meets in TryEnterDebugSection, LeaveDebugSection, InitiateDebugTransfer, TryLockPython and
// UnLockPython.
// Threads: the benchmark thread starts and stops the module and the phases; the probes run on the
// cycle thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "application/config0.h"
#include "bench/bench_support.h"
#include "debugger/plc_debugger.h"
#include "platform/platform.h"
#include "runtime/gates.h"
#include "runtime/plc_main.h"
#include "runtime/retain.h"
#include "runtime/runtime_testing.h"

namespace {

using orvante::bench::nowNs;
using orvante::bench::Samples;

constexpr uint64_t kPeriodNs = 1'000'000;
constexpr size_t kCyclesPerPhase = 50;

char contention_plc_id[] = "3F2A9C0D11E4B7685A1C";

// Work of each cycle while a phase records; fixed storage, written by the cycle thread only.
struct WorkRecorder {
  static constexpr size_t kCapacity = 4096;
  int64_t startNs = 0;
  int64_t work[kCapacity];
  uint32_t tick[kCapacity];
  std::atomic<size_t> count{0};
  std::atomic<bool> recording{false};

  static void onStart(void* context) { static_cast<WorkRecorder*>(context)->startNs = nowNs(); }
  static void onEnd(uint32_t tick, void* context) {
    auto* self = static_cast<WorkRecorder*>(context);
    if (!self->recording.load(std::memory_order_acquire)) return;
    size_t n = self->count.load(std::memory_order_relaxed);
    if (n == kCapacity) return;
    self->work[n] = nowNs() - self->startNs;
    self->tick[n] = tick;
    self->count.store(n + 1, std::memory_order_release);
  }
};

// No save is due but the stop's: the cycles do no file work in either phase.
void clockWithoutSaves(IEC_TIME* now) { *now = IEC_TIME{0, 0}; }

enum class Load { kSpin, kHammer };

// The module running with a 1 ms period, everything traced and a collecting host; stopped and
// put back as it was at the end.
class RunningModule {
 public:
  RunningModule() {
    PLC_ID = contention_plc_id;
    savedTicktime_ = common_ticktime__;
    common_ticktime__ = kPeriodNs;
    retain::setTimeSource(clockWithoutSaves, nullptr);
    for (uint32_t i = 0; i < DEBUG_VARIABLE_COUNT; ++i) RegisterDebugVariable(i, nullptr);
    resumeDebug();
    runtime::testing::setCycleStartProbe(&WorkRecorder::onStart, &recorder_);
    runtime::testing::setCycleProbe(&WorkRecorder::onEnd, &recorder_);
    started_ = startPLC(0, nullptr) == 0;
    if (started_) collector_ = std::thread([this] { collect(); });
  }
  ~RunningModule() {
    collectorStop_.store(true);
    stopPLC();  // ends the collector's wait
    if (collector_.joinable()) collector_.join();
    runtime::testing::setCycleStartProbe(nullptr, nullptr);
    runtime::testing::setCycleProbe(nullptr, nullptr);
    ResetDebugVariables();
    suspendDebug(1);
    FreeDebugData();
    retain::setTimeSource(nullptr, nullptr);
    retain::resetLastSave();
    common_ticktime__ = savedTicktime_;
    PLC_ID = nullptr;
  }
  bool started() const { return started_; }

  // Runs K threads of the given load and records the work of the next kCyclesPerPhase cycles:
  // every cycle into `all`, the cycles that published a trace also into `traced`. False when
  // the cycles did not come within a generous deadline.
  bool phase(Load load, int threads, Samples* all, Samples* traced) {
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        running.fetch_add(1);
        uint64_t spins = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          if (load == Load::kSpin) {
            benchmark::DoNotOptimize(++spins);
          } else if (t % 2 == 0) {
            suspendDebug(1);
            resumeDebug();
          } else if (LockPython() == 0) {
            UnLockPython();
          }
        }
      });
    while (running.load() < threads) std::this_thread::yield();
    recorder_.count.store(0);
    recorder_.recording.store(true, std::memory_order_release);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (recorder_.count.load(std::memory_order_acquire) < kCyclesPerPhase &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    recorder_.recording.store(false);
    const size_t n = std::min(recorder_.count.load(std::memory_order_acquire), kCyclesPerPhase);
    stop.store(true);
    for (auto& th : pool) th.join();
    // The host has the last published buffer within a period or two.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (size_t i = 0; i < n; ++i) {
      all->add(recorder_.work[i]);
      const uint32_t tick = recorder_.tick[i];
      if (collectedTick_[tick % kTickSlots].load() == uint64_t(tick) + 1)
        traced->add(recorder_.work[i]);
    }
    return n == kCyclesPerPhase;
  }

 private:
  void collect() {
    uint32_t tick, size;
    void* buffer;
    while (!collectorStop_.load())
      if (GetDebugData(&tick, &size, &buffer) == 0) {
        FreeDebugData();
        collectedTick_[tick % kTickSlots].store(uint64_t(tick) + 1);
      }
  }

  WorkRecorder recorder_;
  uint64_t savedTicktime_ = 0;
  bool started_ = false;
  std::atomic<bool> collectorStop_{false};
  // The cycle numbers of the buffers the host collected (a cycle publishes only into a buffer
  // the host has given back, so every published cycle reaches the host with its own number).
  static constexpr size_t kTickSlots = 1 << 16;
  std::atomic<uint64_t> collectedTick_[kTickSlots] = {};
  std::thread collector_;
};

double us(int64_t ns) { return double(ns) / 1000.0; }

void BM_GateContention(benchmark::State& state) {
  orvante::bench::ScratchDir scratch("orvante-gate-bench-");
  const int threads = int(state.range(0));
  RunningModule module;
  if (!module.started()) {
    state.SkipWithError("startPLC failed");
    return;
  }
  Samples spin(1 << 18), hammer(1 << 18), spinTraced(1 << 18), hammerTraced(1 << 18);
  bool spinFirst = true;  // the order alternates, so that neither load always comes second
  for (auto _ : state) {
    auto spinPhase = [&] { return module.phase(Load::kSpin, threads, &spin, &spinTraced); };
    auto hammerPhase = [&] { return module.phase(Load::kHammer, threads, &hammer, &hammerTraced); };
    bool ok = spinFirst ? spinPhase() && hammerPhase() : hammerPhase() && spinPhase();
    if (!ok) {
      state.SkipWithError("the cycles did not come");
      return;
    }
    spinFirst = !spinFirst;
  }
  state.counters["spin_p50_us"] = us(spin.p50());
  state.counters["spin_p99_us"] = us(spin.p99());
  state.counters["hammer_p50_us"] = us(hammer.p50());
  state.counters["hammer_p99_us"] = us(hammer.p99());
  state.counters["p99_ratio"] = spin.p99() > 0 ? double(hammer.p99()) / double(spin.p99()) : 0.0;
  state.counters["cycles_per_load"] = double(spin.size());
  // Like with like: a cycle that finds the debug section held skips its trace and does less,
  // so the cycles that published are also compared on their own.
  state.counters["spin_traced_share"] =
      spin.empty() ? 0.0 : double(spinTraced.size()) / double(spin.size());
  state.counters["hammer_traced_share"] =
      hammer.empty() ? 0.0 : double(hammerTraced.size()) / double(hammer.size());
  state.counters["spin_traced_p99_us"] = us(spinTraced.p99());
  state.counters["hammer_traced_p99_us"] = us(hammerTraced.p99());
  state.counters["traced_p99_ratio"] =
      spinTraced.p99() > 0 ? double(hammerTraced.p99()) / double(spinTraced.p99()) : 0.0;
}
BENCHMARK(BM_GateContention)->Arg(2)->Arg(8)->Arg(30)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
