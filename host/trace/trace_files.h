// The run's trace files: the VCD dump (--vcd) with the GTKWave save file beside it, and the SVG
// chart (--svg). Each file asked for is opened before the run, so that one that cannot be
// written ends the host at once instead of after a whole simulation; the writers are sinks of
// the watcher during the run, and the files are filled and closed at its end.
// Threads: open, attach and finish on main; the writers' sink calls on the collecting thread
// (the debug thread, or main in a simulation).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/module/variable_catalog.h"
#include "host/trace/supply_runs.h"
#include "host/trace/svg_chart.h"
#include "host/trace/trace_watcher.h"
#include "host/trace/vcd_writer.h"

namespace host {

class TraceFiles {
 public:
  // Opens the files of the non-empty paths (the VCD's save file with it) and makes their
  // writers for the variables of `watchList`; the dump's time starts at `startPlantMs`.
  // False and *error ("--vcd: cannot write PATH: reason") when one cannot be written.
  bool open(const std::filesystem::path& vcdPath, const std::filesystem::path& svgPath,
            const std::vector<const Variable*>& watchList, int64_t startPlantMs, std::string* error);
  // The writers as sinks of `watcher`: the VCD's, then the chart's.
  void attach(TraceWatcher& watcher);
  // The VCD writer (null without --vcd): the watch command notes what it cannot add to it.
  VcdWriter* vcd() const { return vcd_.get(); }

  // After the run: writes the dump's end, the save file with a marker at each start of
  // `firstOutput` (a supply cycle's start), and the chart of `runs` in the window of the day;
  // then closes them. Returns a line for each file that could not be written.
  std::vector<std::string> finish(const SupplyRunTable& runs, std::string_view firstOutput,
                                  std::optional<int64_t> svgFromMs, std::optional<int64_t> svgToMs);
  // False once finish() could not write a file: the run then cannot end with 0.
  bool written() const { return written_; }

 private:
  std::filesystem::path vcdPath_, svgPath_;
  std::ofstream vcdFile_, gtkwFile_, svgFile_;
  std::unique_ptr<VcdWriter> vcd_;
  std::unique_ptr<SvgChart> svg_;
  bool written_ = true;
};

}  // namespace host
