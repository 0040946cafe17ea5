// The supply runs that the web page shows: each time a supply output was on, as the trace
// showed it. Fed on the collecting thread; read by the web server's threads. One mutex guards
// the runs; the collecting thread holds it only to note a start or an end.
//
// Memory is bounded: beyond kMaxRuns the oldest runs are dropped (forcing an output on and off
// could otherwise add runs without end).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/trace/supply_runs.h"
#include "host/trace/trace_watcher.h"

namespace host::web {

class PlantHistory : public ChangeSink {
 public:
  static constexpr std::size_t kMaxRuns = 4096;

  // `forced` tells whether a variable is forced now (any thread may answer it); a run that
  // starts while its output is forced is marked forced, one in manual mode manual.
  explicit PlantHistory(std::vector<std::string> outputs, std::function<bool(const Variable&)> forced = {});
  void onChange(const Change& change) override;

  // Runs that started at or after `fromPlantMs`, or were still on then, oldest first.
  std::vector<SupplyRun> runsSince(int64_t fromPlantMs) const;
  // Grows with every start and end of a run.
  uint64_t version() const;

 private:
  const std::vector<std::string> outputs_;  // upper case
  const std::function<bool(const Variable&)> forced_;
  bool manualMode_ = false;  // manual mode as the last buffer showed it; collecting thread only
  mutable std::mutex mutex_;
  std::deque<SupplyRun> runs_;
  std::vector<uint64_t> openRun_;  // per output: serial of its open run + 1, or 0
  uint64_t firstSerial_ = 0;       // serial of runs_.front()
  uint64_t version_ = 0;
};

}  // namespace host::web
