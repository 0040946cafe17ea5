// A timing chart of the watched variables as an SVG file. An overview panel shows the whole run
// (or the window chosen with --svg-from/--svg-to), one row per variable: BOOLs as high/low
// traces with every high stretch at least two pixels wide, so that a minute's run in a day
// stays visible; numbers as stepped lines labelled with the values they hold (a timer's ramp
// with the value it ends at). Below it, one detail panel per supply cycle, zoomed on the
// cycle, with a table of its runs: start, end and length. Labels are placed inside the drawing
// and never over one another: one that does not fit is left out.
// Changes are kept in memory and drawn at the end; at most a few points per pixel column are
// drawn, so a simulated day of blinking lamps stays a small file. Collecting thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/trace/trace_watcher.h"

namespace host {

// One run of a supply output, for the detail panels (plant-clock ms).
struct ChartRun {
  std::string output;
  int64_t start, end;
};

struct SvgWindow {
  // Times of day in ms (on the day of the first cycle; `to` before `from` means the next day).
  std::optional<int64_t> fromMsOfDay, toMsOfDay;
  // The runs of the supply outputs; a cycle begins at each run of `firstOutput`.
  std::vector<ChartRun> runs;
  std::string firstOutput = std::string(orvante::plant::kSupplyOutputs.front());
};

class SvgChart : public ChangeSink {
 public:
  // `order`: the rows from top to bottom (the watch order); variables watched later follow.
  explicit SvgChart(const std::vector<const Variable*>& order = {});
  void onChange(const Change& change) override;
  void onCycle(uint32_t tick, int64_t utcMs, int64_t plantMs) override;
  bool wantsCycles() const override { return true; }
  std::string render(const SvgWindow& window = {}, int plotWidth = 1000) const;

 private:
  struct Point {
    int64_t t;  // plant-clock ms, continuous from the first cycle
    Value value;
  };
  struct Row {
    const Variable* variable;
    std::vector<Point> points;
  };
  int64_t chartTime(int64_t utcMs, int64_t plantMs);
  // Draws one panel of every row over [a, b] at height `top`; returns its height.
  int panel(std::string& svg, int top, int64_t a, int64_t b, const std::string& title, int plotWidth) const;

  std::vector<Row> rows_;
  std::optional<int64_t> originUtcMs_;
  int64_t originPlantMs_ = 0;
  int64_t first_ = 0, last_ = 0;
};

std::string xmlEscape(std::string_view text);

}  // namespace host
