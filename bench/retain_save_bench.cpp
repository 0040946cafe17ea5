// Cost of one retain save stored on the calling thread (as when no writer runs): the image
// written on the cycle side (header, 28 one-byte values, checksum), then the durable store
// (rename, create, write, fdatasync, close, directory fsync), in a scratch directory under the
// machine's temporary directory (the disk here). Reports percentiles against the 20 ms period,
// and each file operation of the store timed on its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/files.h"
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

// The file operations of one rotation save, timed one by one, to show where the cost lies.
void BM_RetainSavePhases(benchmark::State& state) {
  ScratchDir scratch;
  std::vector<double> rename_us, create_us, write_us, sync_us, close_us, dirsync_us;
  uint8_t file[46] = {};
  int error = 0;
  {
    platform::FileNumber f = platform::createForWriting(rb_file, false, &error);
    platform::writeAll(f, file, sizeof file);
    platform::closeFile(f);
  }
  for (auto _ : state) {
    using clk = std::chrono::steady_clock;
    auto t0 = clk::now();
    platform::renameFile(rb_file, rb_file_bckp);
    auto t1 = clk::now();
    platform::FileNumber f = platform::createForWriting(rb_file, false, &error);
    auto t2 = clk::now();
    file[0] ^= 1;
    platform::writeAll(f, file, sizeof file);
    auto t3 = clk::now();
    platform::syncData(f);
    auto t4 = clk::now();
    platform::closeFile(f);
    auto t5 = clk::now();
    platform::syncDirectory(".");
    auto t6 = clk::now();
    auto us = [](auto a, auto b) { return std::chrono::duration<double, std::micro>(b - a).count(); };
    rename_us.push_back(us(t0, t1));
    create_us.push_back(us(t1, t2));
    write_us.push_back(us(t2, t3));
    sync_us.push_back(us(t3, t4));
    close_us.push_back(us(t4, t5));
    dirsync_us.push_back(us(t5, t6));
  }
  auto report = [&](const char* name, std::vector<double>& v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    state.counters[std::string(name) + "_p50_us"] = v[v.size() / 2];
    state.counters[std::string(name) + "_p99_us"] = v[v.size() * 99 / 100];
    state.counters[std::string(name) + "_max_us"] = v.back();
  };
  report("rename", rename_us);
  report("create", create_us);
  report("write", write_us);
  report("fdatasync", sync_us);
  report("close", close_us);
  report("dirsync", dirsync_us);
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
