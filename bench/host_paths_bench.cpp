// Host paths: how long a host thread blocked in GetDebugData takes to wake after the cycle's
// publication signal, next to a bare semaphore's post-to-wake (both alternated in the same
// window); and LogMessage appends per second from 1, 2 and 4 threads at once.
// Threads: the benchmark thread plays the cycle (it signals), one waiter thread plays the host.
// The bare semaphore is the operating system's own (sem_t): the limit being compared against.
#include <benchmark/benchmark.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bench/bench_support.h"
#include "debugger/plc_debugger.h"
#include "platform/platform.h"
#include "runtime/gates.h"
#include "runtime/log_rings.h"

namespace {

using orvante::bench::nowNs;
using orvante::bench::Samples;

// How long the signalling side waits before each signal, so that the waiter is asleep in the
// kernel, not still on its way into the wait.
constexpr auto kSettle = std::chrono::microseconds(300);

struct Handoff {
  std::atomic<int64_t> postedAt{0};
  std::atomic<bool> waiting{false};
  std::atomic<bool> stop{false};
};

void BM_PublishToWake_vs_BareSemaphore(benchmark::State& state) {
  debug_sem = platform::semaphoreCreate(1);
  debug_wait_sem = platform::semaphoreCreate(0);
  sem_t bare;
  sem_init(&bare, 0, 0);
  Samples module(1 << 16), os(1 << 16);

  Handoff h;
  // The host: alternately blocks in GetDebugData and in sem_wait, and timestamps its wake-up.
  std::thread host([&] {
    uint32_t tick, size;
    void* buffer;
    for (bool useModule = true; !h.stop.load(); useModule = !useModule) {
      h.waiting.store(true);
      if (useModule) {
        if (GetDebugData(&tick, &size, &buffer) != 0) break;
      } else {
        sem_wait(&bare);
      }
      const int64_t woke = nowNs();
      if (h.stop.load()) break;
      (useModule ? module : os).add(woke - h.postedAt.load());
    }
  });

  bool useModule = true;
  for (auto _ : state) {
    while (!h.waiting.load()) std::this_thread::yield();
    std::this_thread::sleep_for(kSettle);
    h.waiting.store(false);
    h.postedAt.store(nowNs());
    if (useModule)
      InitiateDebugTransfer();
    else
      sem_post(&bare);
    useModule = !useModule;
  }
  while (!h.waiting.load()) std::this_thread::yield();
  h.stop.store(true);
  InitiateDebugTransfer();
  sem_post(&bare);
  host.join();

  state.counters["module_p50_us"] = double(module.p50()) / 1000.0;
  state.counters["module_p99_us"] = double(module.p99()) / 1000.0;
  state.counters["bare_p50_us"] = double(os.p50()) / 1000.0;
  state.counters["bare_p99_us"] = double(os.p99()) / 1000.0;
  state.counters["ratio_p50"] = os.p50() > 0 ? double(module.p50()) / double(os.p50()) : 0.0;
  state.counters["ratio_p99"] = os.p99() > 0 ? double(module.p99()) / double(os.p99()) : 0.0;

  sem_destroy(&bare);
  platform::semaphoreClose(debug_wait_sem);
  platform::semaphoreClose(debug_sem);
  debug_wait_sem = debug_sem = nullptr;
}
BENCHMARK(BM_PublishToWake_vs_BareSemaphore)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// A 32-byte message, as the program's LOGGER blocks write them, all threads on one level.
void BM_LogMessageThreads(benchmark::State& state) {
  if (state.thread_index() == 0) ResetLogCount();
  static const char body[] = "supply run 2 started, 120 s left";
  for (auto _ : state) benchmark::DoNotOptimize(LogMessage(LOG_INFO, body, sizeof body - 1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogMessageThreads)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace
