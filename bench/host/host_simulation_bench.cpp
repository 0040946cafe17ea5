// The host's simulated day against the bare scan of the same day, side by side in one run:
//  - scan only: the loaded module (dlopen, as the host loads it), config_run__ per scan with
//    __tick and __CURRENT_TIME stamped and CLOCK_SECONDS forced once per plant second, which is
//    what the program needs to run its schedule, and nothing else;
//  - host in process: the host's own simulation pipeline (Simulation, TraceWatcher with the
//    default watch and the supply-run table) on the same loaded module, in this process;
//  - host: the orvante-host program, `--simulate 1d --quiet`, as a user runs it (a child
//    process; its time includes its start and the table it prints).
// Each iteration runs both, one after the other, so both see the same machine load; the
// counters give the two times and their ratio, in CPU time (the figure to compare on a shared,
// loaded machine: a preempted process spends wall time but no CPU time) and in wall time. Single-threaded (the child is waited for).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include "host/console/console.h"
#include "host/console/watch_printer.h"
#include "host/module/module_api.h"
#include "host/simulation/simulation.h"
#include "host/trace/supply_runs.h"
#include "host/trace/trace_watcher.h"
#include "host/module/value_codec.h"
#include "host/module/variable_catalog.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One day of scans through the module's ABI; returns false when the module lacks something.
bool scanOnlyDay(const host::ModuleApi& api, uint32_t clockIndex) {
  if (*api.tickTime == 0) *api.tickTime = 1'000'000;
  const uint64_t period = *api.tickTime;
  api.ResetDebugVariables();
  api.config_init__();
  const uint64_t scans = 86'400ull * 1'000'000'000 / period;
  int64_t lastSecond = -1;
  host::Value clock;
  for (uint64_t n = 1; n <= scans; ++n) {
    const int64_t ns = static_cast<int64_t>(n * period);
    if (ns / 1'000'000'000 != lastSecond) {
      lastSecond = ns / 1'000'000'000;
      clock = host::valueOfInteger(host::IecType::LWORD, lastSecond);
      api.RegisterDebugVariable(clockIndex, clock.bytes.data());
    }
    *api.tick = static_cast<uint32_t>(n);
    api.currentTime->tv_sec = static_cast<int32_t>(ns / 1'000'000'000);
    api.currentTime->tv_nsec = static_cast<int32_t>(ns % 1'000'000'000);
    api.config_run__(static_cast<uint32_t>(n));
  }
  api.ResetDebugVariables();
  return true;
}

// The host's pipeline as orvante-host --simulate 1d --quiet sets it up.
bool hostDayInProcess(const host::ModuleApi& api, const host::VariableCatalog& catalog) {
  api.ResetDebugVariables();
  std::ostringstream out, err;
  host::Console console(out, err, host::WatchFormat::Text);
  const host::PlantClock clock = host::PlantClock::startingAtDay(20'000, 0, 0);
  host::TraceWatcher watcher(catalog, clock);
  host::WatchPrinter printer(console, true);
  watcher.addSink(&printer);
  host::SupplyRunTable runs({"SUPPLY_OUT_1", "SUPPLY_OUT_2", "SUPPLY_OUT_3"});
  watcher.addSink(&runs);
  std::vector<uint32_t> watched;
  for (const char* name : {"SUPPLY_OUT_1", "SUPPLY_OUT_2", "SUPPLY_OUT_3", "AUTO_MODE", "AUTO_ARMED", "MANUAL_MODE"}) {
    if (const host::Variable* v = catalog.find(name)) watched.push_back(v->index);
  }
  for (uint32_t i : std::vector<uint32_t>(watched.begin(), watched.begin() + 3)) watcher.trace(i);
  watcher.watch(watched);
  host::Simulation simulation(api, catalog, watcher, clock, 0);
  std::string error;
  if (!simulation.prepare(&error)) return false;
  const std::atomic<bool> stop{false};
  simulation.run(86'400'000, stop);
  api.ResetDebugVariables();
  return runs.runs().size() == 27;
}

// Runs the host; its CPU time (user and system) in *cpu.
bool hostDay(double* cpu) {
  const char* argv[] = {ORVANTE_HOST_PROGRAM, "--simulate", "1d", "--quiet", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  *cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_HostDayVsScanOnlyDay(benchmark::State& state) {
  std::string error;
  std::optional<host::LoadedModule> module = host::LoadedModule::open(ORVANTE_MODULE_PATH, &error);
  std::optional<host::VariableCatalog> catalog = host::VariableCatalog::load(ORVANTE_VARIABLES_PATH, &error);
  if (!module || !catalog || !catalog->find("CLOCK_SECONDS")) {
    state.SkipWithError(error.c_str());
    return;
  }
  const uint32_t clockIndex = catalog->find("CLOCK_SECONDS")->index;
  double scanTotal = 0, hostTotal = 0, scanCpuTotal = 0, hostCpuTotal = 0, pipelineCpuTotal = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const double cpu0 = processCpuSeconds();
    scanOnlyDay(module->api(), clockIndex);
    scanCpuTotal += processCpuSeconds() - cpu0;
    const double scan = seconds(t0);
    const double cpu1 = processCpuSeconds();
    if (!hostDayInProcess(module->api(), *catalog)) {
      state.SkipWithError("the host's simulation pipeline did not give the day's 27 runs");
      return;
    }
    pipelineCpuTotal += processCpuSeconds() - cpu1;
    t0 = Clock::now();
    double hostCpu = 0;
    if (!hostDay(&hostCpu)) {
      state.SkipWithError("orvante-host --simulate 1d failed");
      return;
    }
    const double hostSeconds = seconds(t0);
    state.SetIterationTime(scan + hostSeconds);
    scanTotal += scan;
    hostTotal += hostSeconds;
    hostCpuTotal += hostCpu;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["scan_only_s"] = scanTotal / n;
  state.counters["host_s"] = hostTotal / n;
  state.counters["host_over_scan"] = hostTotal / scanTotal;
  state.counters["scan_only_cpu_s"] = scanCpuTotal / n;
  state.counters["host_cpu_s"] = hostCpuTotal / n;
  state.counters["host_over_scan_cpu"] = hostCpuTotal / scanCpuTotal;
  state.counters["pipeline_cpu_s"] = pipelineCpuTotal / n;
  state.counters["pipeline_over_scan_cpu"] = pipelineCpuTotal / scanCpuTotal;
}
BENCHMARK(BM_HostDayVsScanOnlyDay)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
