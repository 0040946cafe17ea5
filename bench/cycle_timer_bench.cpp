// How late the cycle timer wakes its waiter: arms a 1 ms periodic timer on a thread created by
// the platform (so with the cycle thread's timer slack) and measures, for each wake-up, how
// far it lies behind its grid point. Reported as counters in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

struct LatencyRun {
  int wakeups;
  std::vector<double> lateUs;
};

uint32_t measure(void* arg) {
  auto* run = static_cast<LatencyRun*>(arg);
  platform::Handle timer = platform::timerCreate();
  auto start = Clock::now();
  platform::timerArm(timer, 10000, 1);  // first at +1 ms, then every 1 ms
  for (int i = 1; i <= run->wakeups; ++i) {
    if (platform::timerWait(timer) != platform::kWaitSignaled) break;
    auto due = start + std::chrono::milliseconds(i);
    run->lateUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
  }
  platform::timerClose(timer);
  return 0;
}

void BM_CycleTimerWakeLateness(benchmark::State& state) {
  std::vector<double> all;
  for (auto _ : state) {
    LatencyRun run{int(state.range(0)), {}};
    platform::Handle thread = platform::threadCreate(measure, &run);
    platform::threadJoin(thread);
    platform::threadClose(thread);
    all.insert(all.end(), run.lateUs.begin(), run.lateUs.end());
  }
  if (all.empty()) return;
  std::sort(all.begin(), all.end());
  state.counters["median_us"] = all[all.size() / 2];
  state.counters["p99_us"] = all[all.size() * 99 / 100];
  state.counters["max_us"] = all.back();
}
BENCHMARK(BM_CycleTimerWakeLateness)->Arg(500)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
