// The GTKWave save file written next to a VCD file: it opens the dump with the watched signals
// shown in the watch order, zoomed to the whole run, with a named marker at the start of every
// supply cycle (A, B, ... at most 26). Pure text; called once at the end of a run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace host {

struct GtkwView {
  std::filesystem::path dumpFile, saveFile;
  std::vector<std::string> signals;  // GTKWave names ("ORVANTE.RUN_TIMER.ET"), in display order
  std::vector<char> kinds;           // per signal: 'b' BOOL, 'i' integer, 'r' real
  int64_t endTime = 0;               // the dump's last time
  std::vector<int64_t> markers;      // dump times of the supply cycles' starts
  int widthPixels = 1000;            // the wave pane's width the zoom is computed for
};

std::string gtkwSaveFile(const GtkwView& view);

// "day.vcd" -> "day.gtkw".
std::filesystem::path gtkwPathFor(const std::filesystem::path& vcd);

}  // namespace host
