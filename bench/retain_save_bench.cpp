// Cost of one retain save on the cycle thread: open (rename + create + header), 28 one-byte
// values, close (checksum, flush, close), in a scratch directory on the machine's temporary
// file system. Reports mean, 99th percentile and maximum against the 20 ms cycle period.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "runtime/plc_main.h"
#include "runtime/retain.h"

namespace {

IEC_TIME bench_now = {1000000, 0};
void benchClock(IEC_TIME* now) { *now = bench_now; }
int noStop() { return 0; }

using orvante::bench::ScratchDir;

void BM_RetainSave(benchmark::State& state) {
  ScratchDir scratch;
  static char id[] = "3F2A9C0D11E4B7685A1C";
  PLC_ID = id;
  retain::setTimeSource(benchClock, noStop);
  retain::initRetainInfo(28);
  uint8_t values[28] = {};
  std::vector<double> us;
  us.reserve(200000);
  for (auto _ : state) {
    bench_now.tv_sec += 2;  // every step is due
    values[us.size() % 28] ^= 1;
    auto t0 = std::chrono::steady_clock::now();
    InValidateRetainBuffer();
    for (uint32_t i = 0; i < 28; ++i) Retain(i, 1, &values[i]);
    ValidateRetainBuffer();
    auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["max_us"] = us.back();
    state.counters["max_of_20ms_%"] = us.back() / 20000.0 * 100.0;
  }
  retain::setTimeSource(nullptr, nullptr);
  CleanupRetain();
  PLC_ID = nullptr;
}
BENCHMARK(BM_RetainSave)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same file operations as one save, timed one by one, to show where the cost lies.
void BM_RetainSavePhases(benchmark::State& state) {
  ScratchDir scratch;
  std::vector<double> rename_us, create_us, write_us, flush_us, close_us;
  uint8_t file[60] = {};
  { FILE* f = std::fopen(rb_file, "wb+"); std::fwrite(file, 1, sizeof file, f); std::fclose(f); }
  for (auto _ : state) {
    using clk = std::chrono::steady_clock;
    auto t0 = clk::now();
    std::rename(rb_file, rb_file_bckp);
    auto t1 = clk::now();
    FILE* f = std::fopen(rb_file, "wb+");
    auto t2 = clk::now();
    for (int i = 0; i < 30; ++i) {
      std::fseek(f, i * 2, SEEK_SET);
      std::fwrite(file + i * 2, 1, 2, f);
    }
    auto t3 = clk::now();
    std::fflush(f);
    auto t4 = clk::now();
    std::fclose(f);
    auto t5 = clk::now();
    auto us = [](auto a, auto b) { return std::chrono::duration<double, std::micro>(b - a).count(); };
    rename_us.push_back(us(t0, t1));
    create_us.push_back(us(t1, t2));
    write_us.push_back(us(t2, t3));
    flush_us.push_back(us(t3, t4));
    close_us.push_back(us(t4, t5));
  }
  auto report = [&](const char* name, std::vector<double>& v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    state.counters[std::string(name) + "_p50_us"] = v[v.size() / 2];
    state.counters[std::string(name) + "_max_us"] = v.back();
  };
  report("rename", rename_us);
  report("create", create_us);
  report("write", write_us);
  report("flush", flush_us);
  report("close", close_us);
}
BENCHMARK(BM_RetainSavePhases)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The start-up check and restore of a valid 40 + N byte file (controlling thread).
void BM_RetainStartupCheck(benchmark::State& state) {
  ScratchDir scratch;
  static char id[] = "3F2A9C0D11E4B7685A1C";
  PLC_ID = id;
  retain::setTimeSource(benchClock, noStop);
  retain::initRetainInfo(28);
  bench_now.tv_sec += 2;
  uint8_t v = 1;
  InValidateRetainBuffer();
  for (uint32_t i = 0; i < 28; ++i) Retain(i, 1, &v);
  ValidateRetainBuffer();
  for (auto _ : state) {
    int ok = CheckRetainBuffer();
    uint8_t out = 0;
    for (uint32_t i = 0; i < 28; ++i) Remind(i, 1, &out);
    std::fclose(retain_buffer);
    retain_buffer = nullptr;
    benchmark::DoNotOptimize(ok);
  }
  retain::setTimeSource(nullptr, nullptr);
  CleanupRetain();
  PLC_ID = nullptr;
}
BENCHMARK(BM_RetainStartupCheck)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
