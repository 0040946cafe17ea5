// Cost of the log rings' hot paths: an append as the cycle's LOGGER makes it (clock reading,
// reservation, two copies), and a host read of the newest message. Single thread.
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/log_rings.h"

namespace {

void BM_LogMessage(benchmark::State& state) {
  ResetLogCount();
  const std::string body(static_cast<size_t>(state.range(0)), 'm');
  for (auto _ : state) benchmark::DoNotOptimize(LogMessage(LOG_INFO, body.data(), uint32_t(body.size())));
}
BENCHMARK(BM_LogMessage)->Arg(0)->Arg(32)->Arg(126)->Arg(1024);

void BM_AppendWithoutClock(benchmark::State& state) {
  ResetLogCount();
  const std::string body(static_cast<size_t>(state.range(0)), 'm');
  const orvante::logs::Stamp stamp{1, IEC_TIME{1, 0}};
  for (auto _ : state)
    benchmark::DoNotOptimize(orvante::logs::append(LOG_INFO, body.data(), uint32_t(body.size()), stamp));
}
BENCHMARK(BM_AppendWithoutClock)->Arg(126);

void BM_GetNewestMessage(benchmark::State& state) {
  ResetLogCount();
  const std::string body(static_cast<size_t>(state.range(0)), 'm');
  for (int i = 0; i < 100; ++i) LogMessage(LOG_INFO, body.data(), uint32_t(body.size()));
  char buf[2048];
  uint32_t tick, sec, nsec;
  for (auto _ : state)
    benchmark::DoNotOptimize(GetLogMessage(LOG_INFO, 99, buf, sizeof buf, &tick, &sec, &nsec));
}
BENCHMARK(BM_GetNewestMessage)->Arg(126)->Arg(1024);

void BM_GetOldestMessage(benchmark::State& state) {
  ResetLogCount();
  const std::string body(126, 'm');
  for (int i = 0; i < 300; ++i) LogMessage(LOG_INFO, body.data(), uint32_t(body.size()));
  char buf[256];
  const uint32_t oldest = 300 - 16384 / 146;  // the oldest of the 112 records the ring keeps
  for (auto _ : state)
    benchmark::DoNotOptimize(GetLogMessage(LOG_INFO, oldest, buf, sizeof buf, nullptr, nullptr, nullptr));
}
BENCHMARK(BM_GetOldestMessage);

}  // namespace
