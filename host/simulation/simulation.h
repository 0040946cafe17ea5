// The time-warp simulation: runs the program scan after scan on a virtual clock, as fast as the
// machine allows, through the module's C ABI but without its cycle thread. Per scan it does what
// a cycle does to the program: it stamps __tick and __CURRENT_TIME (virtual time, one cycle
// period per scan), applies the clock feed and queued forces with RegisterDebugVariable, calls
// config_run__, and then publishes the traced variables to the TraceWatcher in the trace buffer
// format, read from the cells that __for_each_variable_do/UnpackVar locate. The retain file is
// neither read nor written and the Python bridge is not served: a simulation starts from the
// program's initial values and leaves the state directory alone.
// Runs entirely on the calling thread; other threads only queue requests on the watcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/clock/clock_feed.h"
#include "host/module/module_api.h"
#include "host/trace/trace_watcher.h"
#include "host/module/variable_catalog.h"

namespace host {

class Simulation {
 public:
  // `onSecond(plantSecond)` is called before the first scan of every new plant second (for
  // scheduled commands); `startUtcMs` is the virtual instant of the start, on whole seconds.
  Simulation(const ModuleApi& api, const VariableCatalog& catalog, TraceWatcher& watcher, PlantClock clock,
             int64_t startUtcMs, std::function<void(int64_t plantSecond)> onSecond = {});

  // config_init__ and the cell addresses of every variable; false (and *error) when the module's
  // table does not match the variables file.
  bool prepare(std::string* error);
  // Runs scans until `durationMs` of virtual time have passed or `stop` becomes true; returns
  // the number of scans run.
  uint64_t run(int64_t durationMs, const std::atomic<bool>& stop);
  // Called every few thousand scans with the scans done and the scans asked for.
  void setProgress(std::function<void(uint64_t done, uint64_t total)> progress) { progress_ = std::move(progress); }
  // Virtual time of the scan with that number.
  int64_t utcMsOfTick(uint32_t tick) const;
  // The present value of a variable, read from its cell (after prepare(), between scans).
  Value read(uint32_t index) const;

 private:
  void locateTraced();

  const ModuleApi& api_;
  const VariableCatalog& catalog_;
  TraceWatcher& watcher_;
  PlantClock clock_;
  int64_t startUtcMs_;
  std::function<void(int64_t)> onSecond_;
  std::function<void(uint64_t, uint64_t)> progress_;
  std::vector<orvante_abi::dbgvardsc_entry*> entries_;
  struct Record {
    const uint8_t* cell;  // the seen value of a traced variable
    uint32_t size;        // its stored size
    bool string;          // a STRING record is its length byte and text
  };
  std::vector<Record> records_;  // the layout's variables in buffer order
  std::vector<uint8_t> buffer_;
  uint64_t periodNs_ = 20'000'000;
};

}  // namespace host
