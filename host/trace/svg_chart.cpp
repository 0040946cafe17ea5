// SVG timing chart (see svg_chart.h). Fed and written on the collecting thread only.
#include "host/trace/svg_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace host {

std::string xmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Control characters are not allowed in XML 1.0 text.
        out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    }
  }
  return out;
}

int64_t SvgChart::chartTime(int64_t utcMs, int64_t plantMs) {
  if (!originUtcMs_) {
    originUtcMs_ = utcMs;
    originPlantMs_ = plantMs;
    first_ = plantMs;
  }
  return std::max(originPlantMs_ + (utcMs - *originUtcMs_), last_);
}

void SvgChart::onChange(const Change& change) {
  if (!change.watched) return;
  const int64_t t = chartTime(change.utcMs, change.plantMs);
  last_ = std::max(last_, t);
  auto row = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.variable == change.variable; });
  if (row == rows_.end()) {
    rows_.push_back(Row{change.variable, {}});
    row = rows_.end() - 1;
  }
  row->points.push_back(Point{t, change.value});
}

void SvgChart::onCycle(uint32_t, int64_t utcMs, int64_t plantMs) { last_ = std::max(last_, chartTime(utcMs, plantMs)); }

std::string SvgChart::render(int plotWidth) const {
  const int left = 220, right = 20, top = 40, rowHeight = 40, high = 8, low = 32, axis = 40;
  const int height = top + static_cast<int>(rows_.size()) * rowHeight + axis;
  const int width = left + plotWidth + right;
  const int64_t t0 = first_;
  const int64_t t1 = std::max(last_, first_ + 1);
  auto x = [&](int64_t t) { return left + static_cast<double>(t - t0) * plotWidth / static_cast<double>(t1 - t0); };
  char buf[256];
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  std::snprintf(buf, sizeof buf,
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
                "font-family=\"monospace\" font-size=\"12\">\n",
                width, height, width, height);
  svg += buf;
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += "<text x=\"10\" y=\"20\" font-size=\"14\">ORVANTE " + xmlEscape(formatDateTimeMs(t0)) + " to " +
         xmlEscape(formatDateTimeMs(t1)) + "</text>\n";

  // Time axis: the smallest step that gives at most 12 ticks.
  static constexpr int64_t kSteps[] = {10, 20, 50, 100, 200, 500, 1'000, 2'000, 5'000, 10'000, 30'000, 60'000,
                                       120'000, 300'000, 600'000, 900'000, 1'800'000, 3'600'000, 7'200'000,
                                       10'800'000, 21'600'000, 43'200'000, 86'400'000};
  int64_t step = kSteps[std::size(kSteps) - 1];
  for (int64_t s : kSteps) {
    if ((t1 - t0) / s <= 12) {
      step = s;
      break;
    }
  }
  const int axisY = top + static_cast<int>(rows_.size()) * rowHeight;
  svg += "<g stroke=\"#ccc\">\n";
  for (int64_t t = (t0 / step + (t0 % step != 0)) * step; t <= t1; t += step) {
    std::snprintf(buf, sizeof buf, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>\n", x(t), top, x(t), axisY);
    svg += buf;
  }
  svg += "</g>\n<g text-anchor=\"middle\">\n";
  for (int64_t t = (t0 / step + (t0 % step != 0)) * step; t <= t1; t += step) {
    std::string label = formatTimeOfDayMs(t);
    if (step >= 1'000) label = label.substr(0, 8);
    if (step >= 60'000) label = label.substr(0, 5);
    std::snprintf(buf, sizeof buf, "<text x=\"%.1f\" y=\"%d\">", x(t), axisY + 20);
    svg += buf + xmlEscape(label) + "</text>\n";
  }
  svg += "</g>\n";

  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const Row& row = rows_[r];
    const int y0 = top + static_cast<int>(r) * rowHeight;
    const IecType type = row.variable->type;
    std::snprintf(buf, sizeof buf, "<text x=\"10\" y=\"%d\">", y0 + 24);
    svg += buf + xmlEscape(row.variable->name) + "</text>\n";
    if (row.points.empty()) continue;
    double minV = numericValue(type, row.points.front().value), maxV = minV;
    for (const Point& p : row.points) {
      minV = std::min(minV, numericValue(type, p.value));
      maxV = std::max(maxV, numericValue(type, p.value));
    }
    auto y = [&](const Value& v) {
      if (type == IecType::BOOL) return static_cast<double>(y0 + (v.bytes[0] ? high : low));
      if (maxV == minV) return static_cast<double>(y0 + (high + low) / 2);
      return y0 + low - (numericValue(type, v) - minV) / (maxV - minV) * (low - high);
    };
    // Points grouped by pixel column: the level on entry, the extremes inside, the level on exit.
    std::string path;
    std::snprintf(buf, sizeof buf, "M%.1f %.1f", x(row.points.front().t), y(row.points.front().value));
    path += buf;
    std::size_t i = 1;
    while (i < row.points.size()) {
      const long column = std::lround(x(row.points[i].t));
      double lo = y(row.points[i].value), hi = lo;
      std::size_t j = i;
      while (j + 1 < row.points.size() && std::lround(x(row.points[j + 1].t)) == column) {
        ++j;
        lo = std::min(lo, y(row.points[j].value));
        hi = std::max(hi, y(row.points[j].value));
      }
      std::snprintf(buf, sizeof buf, "H%ld", column);
      path += buf;
      if (j > i) {
        std::snprintf(buf, sizeof buf, "V%.1fV%.1f", lo, hi);
        path += buf;
      }
      std::snprintf(buf, sizeof buf, "V%.1f", y(row.points[j].value));
      path += buf;
      i = j + 1;
    }
    std::snprintf(buf, sizeof buf, "H%.1f", x(t1));
    path += buf;
    svg += "<path d=\"" + path + "\" fill=\"none\" stroke=\"" + (type == IecType::BOOL ? "#1565c0" : "#2e7d32") +
           "\" stroke-width=\"1.5\"/>\n";
    if (type != IecType::BOOL) {
      double nextFree = 0;
      for (const Point& p : row.points) {
        if (x(p.t) < nextFree) continue;
        std::snprintf(buf, sizeof buf, "<text x=\"%.1f\" y=\"%d\" font-size=\"10\">", x(p.t) + 2, y0 + high - 1);
        const std::string text = formatValue(type, p.value);
        svg += buf + xmlEscape(text) + "</text>\n";
        nextFree = x(p.t) + 8.0 * static_cast<double>(text.size()) + 10;
      }
    }
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace host
