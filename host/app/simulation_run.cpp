// The simulated run: scans on the virtual clock as fast as possible, then prints the summary
// and the supply-run table; a progress line on a terminal for runs longer than a day; a run
// cut short by a signal says so, marks its table incomplete and ends with 128 + the signal.
// Main thread only (the scans and the schedule run on it).
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>

#include "host/app/progress_line.h"
#include "host/app/exit_status.h"
#include "host/app/run_parts.h"
#include "host/app/stop_request.h"
#include "host/simulation/simulation.h"

namespace host {
namespace {

std::string lengthText(int64_t ms) {
  return formatValue(IecType::TIME, valueOfTime(TimeValue{static_cast<int32_t>(ms / 1000), 0})).substr(2);
}

}  // namespace

int runSimulation(RunParts& s) {
  Simulation& simulation = *s.simulation;
  std::string error;
  if (!simulation.prepare(&error)) {
    s.console.error("orvante-host: " + error);
    return kExitFailure;
  }
  const int64_t askedMs = *s.plan.simulateMs;
  s.console.info("simulating " + s.options.simulate + " from " + formatDateTimeMs(s.clock->plantMs(s.startUtcMs)));
  std::unique_ptr<ProgressLine> progress;
  if (askedMs > 86'400'000 && isatty(STDERR_FILENO)) {
    progress = std::make_unique<ProgressLine>([&](uint64_t done) {
      return formatDateTimeMs(s.clock->plantMs(simulation.utcMsOfTick(static_cast<uint32_t>(done)))).substr(0, 16);
    });
    s.console.attach(progress.get());
    simulation.setProgress([&](uint64_t done, uint64_t total) { progress->update(done, total); });
  }
  const auto wallStart = std::chrono::steady_clock::now();
  const uint64_t scans = simulation.run(askedMs, stopFlag());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  if (progress) {
    s.console.attach(nullptr);
    progress->clear();
  }
  if (s.haveLogs) s.logs->poll();
  s.finishFiles();
  const int64_t doneMs = static_cast<int64_t>(scans * *s.api().tickTime / 1'000'000);
  char summary[200];
  std::snprintf(summary, sizeof summary, "simulated %llu scans (%s of plant time) in %.2f s",
                static_cast<unsigned long long>(scans), lengthText(doneMs).c_str(), seconds);
  s.console.info(summary);

  const uint64_t asked = static_cast<uint64_t>(askedMs) * 1'000'000 / *s.api().tickTime;
  if (scans >= asked) {
    s.console.info(s.runs->format());
    return 0;
  }
  // Cut short: by a signal, or by the quit command of the schedule.
  const int signal = s.stopControl->signal();
  const std::string reached = formatDateTimeMs(s.clock->plantMs(simulation.utcMsOfTick(static_cast<uint32_t>(scans))));
  const std::string why = signal == SIGINT ? "interrupted by SIGINT" : signal == SIGTERM ? "stopped by SIGTERM"
                          : signal != 0    ? "stopped by signal " + std::to_string(signal)
                                           : "stopped by the quit command";
  s.console.error("orvante-host: simulation " + why + " at " + reached + ", after " + lengthText(doneMs) + " of " +
                  lengthText(askedMs));
  s.console.info(s.runs->format("the simulation stopped at " + reached));
  return signal == SIGINT ? kExitSimulationInterrupted : signal == SIGTERM ? kExitSimulationTerminated
         : signal != 0      ? 128 + signal
                            : service::kExitClean;
}

}  // namespace host
