// The simulated run: scans on the virtual clock as fast as possible, then prints the summary
// and the supply-run table. Main thread only (the scans and the schedule run on it).
#include <chrono>
#include <cstdio>

#include "host/app/session.h"
#include "host/app/stop_request.h"
#include "host/simulation/simulation.h"

namespace host {

int runSimulation(Session& s, Simulation& simulation) {
  std::string error;
  if (!simulation.prepare(&error)) {
    s.console.error("orvante-host: " + error);
    return 1;
  }
  s.console.info("simulating " + s.options.simulate + " from " + formatDateTimeMs(s.clock.plantMs(s.startUtcMs)));
  const auto wallStart = std::chrono::steady_clock::now();
  const uint64_t scans = simulation.run(*s.plan.simulateMs, stopFlag());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  if (s.haveLogs) s.logs.poll();
  s.finishFiles();
  char summary[160];
  std::snprintf(summary, sizeof summary, "simulated %llu scans (%s of plant time) in %.2f s",
                static_cast<unsigned long long>(scans),
                formatValue(IecType::TIME, valueOfTime(TimeValue{static_cast<int32_t>(scans * *s.api.tickTime / 1'000'000'000), 0}))
                        .c_str() + 2,
                seconds);
  s.console.info(summary);
  s.console.info(s.runs.format());
  return 0;
}

}  // namespace host
