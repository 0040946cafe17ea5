// GTKWave save file text (see gtkw_file.h). Any thread; pure.
#include "host/trace/gtkw_file.h"

#include <cmath>
#include <cstdio>

namespace host {

std::filesystem::path gtkwPathFor(const std::filesystem::path& vcd) {
  std::filesystem::path p = vcd;
  p.replace_extension(".gtkw");
  return p;
}

std::string gtkwSaveFile(const GtkwView& view) {
  std::string out = "[*] orvante-host: the watched signals of " + view.dumpFile.filename().string() + "\n";
  out += "[dumpfile] \"" + view.dumpFile.string() + "\"\n";
  out += "[savefile] \"" + view.saveFile.string() + "\"\n";
  out += "[timestart] 0\n";
  char buf[160];
  std::snprintf(buf, sizeof buf, "[size] %d 600\n[pos] -1 -1\n", view.widthPixels + 560);
  out += buf;
  // GTKWave 3.3 draws 2^-z time units across about 204 pixels at zoom z (measured under Xvfb
  // with scripts/check-pictures): the whole run fits the wave pane's width.
  const double perPixel = std::max(1.0, static_cast<double>(view.endTime) / view.widthPixels);
  std::snprintf(buf, sizeof buf, "*%.6f -1", -std::log2(perPixel * 204.0));
  out += buf;
  for (std::size_t i = 0; i < 26; ++i) {
    if (i < view.markers.size()) out += " " + std::to_string(view.markers[i]);
    else out += " -1";
  }
  out += "\n[sst_width] 220\n[signals_width] 240\n[sst_expanded] 1\n[sst_vpaned_height] 160\n";
  for (std::size_t i = 0; i < view.signals.size(); ++i) {
    const char kind = i < view.kinds.size() ? view.kinds[i] : 'b';
    // Display flags: right-justified binary for a BOOL, signed decimal for an integer; a real
    // is drawn as a stepped analog trace two rows high.
    if (kind == 'b') out += "@28\n";
    else if (kind == 'i') out += "@424\n";
    else out += "@8420\n";
    out += view.signals[i] + "\n";
    if (kind == 'r') out += "@20000\n-\n";
  }
  out += "[pattern_trace] 1\n[pattern_trace] 0\n";
  return out;
}

}  // namespace host
