// A timing chart of the watched variables as an SVG file: one row per variable, BOOLs as
// high/low traces, numbers as a stepped line with value labels, a time axis in plant time.
// Changes are kept in memory and drawn at the end; at most a few points per pixel column are
// drawn, so a simulated day of blinking lamps stays a small file. Collecting thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/trace/trace_watcher.h"

namespace host {

class SvgChart : public ChangeSink {
 public:
  void onChange(const Change& change) override;
  void onCycle(uint32_t tick, int64_t utcMs, int64_t plantMs) override;
  bool wantsCycles() const override { return true; }
  std::string render(int plotWidth = 1000) const;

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

  std::vector<Row> rows_;
  std::optional<int64_t> originUtcMs_;
  int64_t originPlantMs_ = 0;
  int64_t first_ = 0, last_ = 0;
};

std::string xmlEscape(std::string_view text);

}  // namespace host
