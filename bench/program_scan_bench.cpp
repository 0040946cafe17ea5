// Speed of the program ORVANTE: one scan of the instance, and a whole simulated day (4 320 000
// scans) on the configuration simulator. Single-threaded; the runtime is not started.
#include <benchmark/benchmark.h>

#include "application/program_simulator.h"
#include "application/res0.h"

namespace {

// One scan in automatic mode, armed, idle between two slots: the common case of a day.
void BM_ProgramScan(benchmark::State& state) {
  orvante::ProgramSimulator sim;
  sim.releaseAll();
  sim.start();
  sim.followClock(8 * 3600 + 30 * 60);
  sim.runSeconds(302);
  for (auto _ : state) sim.scan();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProgramScan);

// A day with all nine supply cycles, clock following the virtual time.
void BM_SimulatedDay(benchmark::State& state) {
  orvante::ProgramSimulator sim;
  for (auto _ : state) {
    sim.releaseAll();
    sim.start();
    sim.followClock(0);
    sim.watch("SUPPLY_OUT_1");
    sim.run(86'400 * 50);
    benchmark::DoNotOptimize(sim.changes().size());
  }
  state.SetItemsProcessed(state.iterations() * 86'400 * 50);
}
BENCHMARK(BM_SimulatedDay)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
