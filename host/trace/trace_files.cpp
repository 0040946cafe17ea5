// The run's trace files (see trace_files.h). Main thread.
#include "host/trace/trace_files.h"

#include <cerrno>
#include <cstring>
#include <tuple>

#include "host/trace/gtkw_file.h"

namespace host {

namespace fs = std::filesystem;

// Opens the output streams before the run, hands the writers to the watcher, and completes the
// files afterwards. A writer is made only for a non-empty path, so a non-null vcd_ or svg_ is what
// selects the work in attach and finish. The calls go open, attach, then finish once the sinks get
// no more changes, because finish closes the dump and renders the chart.
bool TraceFiles::open(const fs::path& vcdPath, const fs::path& svgPath, const std::vector<const Variable*>& watchList,
                      int64_t startPlantMs, std::string* error) {
  vcdPath_ = vcdPath;
  svgPath_ = svgPath;
  for (auto [stream, path, option] : {std::tuple{&vcdFile_, vcdPath, "--vcd"},
                                      std::tuple{&gtkwFile_, vcdPath.empty() ? fs::path() : gtkwPathFor(vcdPath), "--vcd"},
                                      std::tuple{&svgFile_, svgPath, "--svg"}}) {
    // An empty VCD path gives an empty save-file path too, so both are skipped together.
    if (path.empty()) continue;
    stream->open(path, std::ios::binary | std::ios::trunc);
    if (!*stream) {
      *error = std::string(option) + ": cannot write " + path.string() + ": " + std::strerror(errno);
      return false;
    }
  }
  if (!vcdPath.empty()) vcd_ = std::make_unique<VcdWriter>(vcdFile_, watchList, startPlantMs);
  if (!svgPath.empty()) svg_ = std::make_unique<SvgChart>(watchList);
  return true;
}

void TraceFiles::attach(TraceWatcher& watcher) {
  if (vcd_) watcher.addSink(vcd_.get());
  if (svg_) watcher.addSink(svg_.get());
}

std::vector<std::string> TraceFiles::finish(const SupplyRunTable& runs, std::string_view firstOutput,
                                            std::optional<int64_t> svgFromMs, std::optional<int64_t> svgToMs) {
  std::vector<std::string> failures;
  if (vcd_) {
    vcd_->close();
    vcdFile_.close();
    // Tested after close(), which flushes the buffer: a failed last flush shows here as well as an
    // earlier write error. A failure is only noted, and the remaining files are still written.
    if (!vcdFile_) {
      failures.push_back("cannot write " + vcdPath_.string());
      written_ = false;
    }
    // The viewer's save file next to the dump, with a marker at each supply cycle's start
    // (the first output's runs).
    GtkwView view{vcdPath_, gtkwPathFor(vcdPath_), vcd_->viewerNames(), vcd_->kinds(), vcd_->endTime(), {}};
    for (const SupplyRun& r : runs.runs()) {
      if (r.output == firstOutput) view.markers.push_back(vcd_->timeOfPlant(r.startPlantMs));
    }
    gtkwFile_ << gtkwSaveFile(view);
    gtkwFile_.close();
    if (!gtkwFile_) {
      failures.push_back("cannot write " + view.saveFile.string());
      written_ = false;
    }
  }
  if (svg_) {
    SvgWindow window{svgFromMs, svgToMs, {}, std::string(firstOutput)};
    for (const SupplyRun& r : runs.runs()) {
      // A run with no end is left out, since ChartRun needs both times; the markers above need
      // only its start.
      if (r.endPlantMs) window.runs.push_back(ChartRun{r.output, r.startPlantMs, *r.endPlantMs});
    }
    svgFile_ << svg_->render(window);
    svgFile_.close();
    if (!svgFile_) {
      failures.push_back("cannot write " + svgPath_.string());
      written_ = false;
    }
  }
  return failures;
}

}  // namespace host
