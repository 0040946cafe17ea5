// SVG timing chart (see svg_chart.h). Fed and written on the collecting thread only.
#include "host/trace/svg_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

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

namespace {

constexpr int kLeft = 200, kRight = 30, kRowHeight = 30, kHigh = 6, kLow = 24, kAxis = 34, kTitle = 40;
// Monospace text: the advance of one character at a font size, a little generous.
double textWidth(std::size_t chars, double fontSize) { return static_cast<double>(chars) * fontSize * 0.62; }

// Places labels on one line of text without overlaps and inside [lo, hi]: each label goes at
// its wished x (moved left to fit before hi), or is dropped when it would cover the last one.
class LabelLine {
 public:
  LabelLine(double lo, double hi) : lo_(lo), hi_(hi), free_(lo) {}
  // The x to draw at (text-anchor start), or nullopt when it does not fit.
  std::optional<double> place(double x, double width) {
    x = std::min(x, hi_ - width);
    if (x < std::max(lo_, free_)) return std::nullopt;
    free_ = x + width + 6;
    return x;
  }

 private:
  double lo_, hi_, free_;
};

std::string lengthText(int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld s", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
  return buf;
}

std::string clockText(int64_t ms, int64_t step) {
  std::string label = formatTimeOfDayMs(ms);
  if (step >= 1'000) label = label.substr(0, 8);
  if (step >= 60'000) label = label.substr(0, 5);
  return label;
}

}  // namespace

SvgChart::SvgChart(const std::vector<const Variable*>& order) {
  for (const Variable* v : order) {
    if (std::none_of(rows_.begin(), rows_.end(), [&](const Row& r) { return r.variable == v; })) rows_.push_back(Row{v, {}});
  }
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

int SvgChart::panel(std::string& svg, int top, int64_t a, int64_t b, const std::string& title, int plotWidth) const {
  char buf[320];
  b = std::max(b, a + 1);
  const double right = kLeft + plotWidth;
  auto x = [&](int64_t t) { return kLeft + static_cast<double>(std::clamp(t, a, b) - a) * plotWidth / static_cast<double>(b - a); };
  std::snprintf(buf, sizeof buf, "<text x=\"10\" y=\"%d\" font-size=\"14\" font-weight=\"bold\">", top + 18);
  svg += buf + xmlEscape(title) + "</text>\n";
  const int rowsTop = top + kTitle;
  const int axisY = rowsTop + static_cast<int>(rows_.size()) * kRowHeight;

  // Time axis: the smallest step that gives at most 10 ticks; labels that fit.
  static constexpr int64_t kSteps[] = {10, 20, 50, 100, 200, 500, 1'000, 2'000, 5'000, 10'000, 30'000, 60'000,
                                       120'000, 300'000, 600'000, 900'000, 1'800'000, 3'600'000, 7'200'000,
                                       10'800'000, 21'600'000, 43'200'000, 86'400'000};
  int64_t step = kSteps[std::size(kSteps) - 1];
  for (int64_t s : kSteps) {
    if ((b - a) / s <= 10) {
      step = s;
      break;
    }
  }
  svg += "<g stroke=\"#ddd\">\n";
  for (int64_t t = (a / step + (a % step != 0)) * step; t <= b; t += step) {
    std::snprintf(buf, sizeof buf, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>\n", x(t), rowsTop, x(t), axisY);
    svg += buf;
  }
  svg += "</g>\n";
  LabelLine axisLabels(kLeft, right);
  for (int64_t t = (a / step + (a % step != 0)) * step; t <= b; t += step) {
    const std::string label = clockText(t, step);
    const double w = textWidth(label.size(), 12);
    if (std::optional<double> at = axisLabels.place(x(t) - w / 2, w)) {
      std::snprintf(buf, sizeof buf, "<text x=\"%.1f\" y=\"%d\">", *at, axisY + 18);
      svg += buf + xmlEscape(label) + "</text>\n";
    }
  }

  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const Row& row = rows_[r];
    const int y0 = rowsTop + static_cast<int>(r) * kRowHeight;
    const IecType type = row.variable->type;
    std::snprintf(buf, sizeof buf, "<text x=\"10\" y=\"%d\">", y0 + 19);
    std::string name = row.variable->name;
    const std::size_t fits = static_cast<std::size_t>((kLeft - 16) / textWidth(1, 12));
    if (name.size() > fits) name = name.substr(0, fits - 1) + "~";
    svg += buf + xmlEscape(name) + "</text>\n";
    // The points that matter in [a, b]: the value held at a, then the changes after it.
    auto begin = std::upper_bound(row.points.begin(), row.points.end(), a, [](int64_t t, const Point& p) { return t < p.t; });
    if (begin != row.points.begin()) --begin;
    auto end = std::upper_bound(begin, row.points.end(), b, [](int64_t t, const Point& p) { return t < p.t; });
    if (begin == end) continue;
    double minV = numericValue(type, begin->value), maxV = minV;
    for (auto p = begin; p != end; ++p) {
      minV = std::min(minV, numericValue(type, p->value));
      maxV = std::max(maxV, numericValue(type, p->value));
    }
    auto y = [&](const Value& v) {
      if (type == IecType::BOOL) return static_cast<double>(y0 + (v.bytes[0] ? kHigh : kLow));
      if (maxV == minV) return static_cast<double>(y0 + (kHigh + kLow) / 2);
      return y0 + kLow - (numericValue(type, v) - minV) / (maxV - minV) * (kLow - kHigh);
    };
    // Points grouped by pixel column: the level on entry, the extremes inside, the level on exit.
    std::string path;
    std::snprintf(buf, sizeof buf, "M%.1f %.1f", x(begin->t), y(begin->value));
    path += buf;
    for (auto i = begin + 1; i != end;) {
      const long column = std::lround(x(i->t));
      double lo = y(i->value), hi = lo;
      auto j = i;
      while (j + 1 != end && std::lround(x((j + 1)->t)) == column) {
        ++j;
        lo = std::min(lo, y(j->value));
        hi = std::max(hi, y(j->value));
      }
      std::snprintf(buf, sizeof buf, "H%ld", column);
      path += buf;
      if (j > i) {
        std::snprintf(buf, sizeof buf, "V%.1fV%.1f", lo, hi);
        path += buf;
      }
      std::snprintf(buf, sizeof buf, "V%.1f", y(j->value));
      path += buf;
      i = j + 1;
    }
    std::snprintf(buf, sizeof buf, "H%.1f", x(b));
    path += buf;
    if (type == IecType::BOOL) {
      // High stretches as bars at least two pixels wide (a day's minute is a fraction of one).
      std::string bars;
      int count = 0;
      for (auto p = begin; p != end && count < 2000; ++p) {
        if (!p->value.bytes[0]) continue;
        const int64_t until = p + 1 != row.points.end() ? (p + 1)->t : b;
        const double x0 = x(p->t), w = std::max(2.0, x(until) - x0);
        std::snprintf(buf, sizeof buf, "<rect x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%d\"/>", std::min(x0, right - w), y0 + kHigh, w,
                      kLow - kHigh);
        bars += buf;
        ++count;
      }
      if (count < 2000) svg += "<g fill=\"#90caf9\">" + bars + "</g>\n";
    }
    svg += "<path d=\"" + path + "\" fill=\"none\" stroke=\"" + (type == IecType::BOOL ? "#1565c0" : "#2e7d32") +
           "\" stroke-width=\"1.5\"/>\n";
    if (type == IecType::BOOL) continue;
    // A number is labelled with the values it holds: where the next change comes more than a
    // second later, falls, or there is none (a timer's ramp gets the value it ends at).
    LabelLine labels(kLeft, right);
    for (auto p = begin; p != end; ++p) {
      const bool last = p + 1 == end;
      const bool holds = last || (p + 1)->t - p->t > 1'000 || numericValue(type, (p + 1)->value) < numericValue(type, p->value);
      if (!holds) continue;
      const std::string text = formatValue(type, p->value);
      const double w = textWidth(text.size(), 10);
      if (std::optional<double> at = labels.place(x(p->t) + 2, w)) {
        std::snprintf(buf, sizeof buf, "<text x=\"%.1f\" y=\"%d\" font-size=\"10\" fill=\"#1b5e20\">", *at, y0 + kHigh - 1);
        svg += buf + xmlEscape(text) + "</text>\n";
      }
    }
  }
  return kTitle + static_cast<int>(rows_.size()) * kRowHeight + kAxis;
}

std::string SvgChart::render(const SvgWindow& window, int plotWidth) const {
  const int64_t day = first_ - ((first_ % 86'400'000) + 86'400'000) % 86'400'000;
  int64_t a = first_, b = std::max(last_, first_ + 1);
  if (window.fromMsOfDay) a = day + *window.fromMsOfDay;
  if (window.toMsOfDay) b = day + *window.toMsOfDay + (window.fromMsOfDay && *window.toMsOfDay <= *window.fromMsOfDay ? 86'400'000 : 0);
  b = std::max(b, a + 1);

  // The cycles inside the window: from a run of the first output to the end of the last run
  // before the next one.
  struct Cycle {
    int64_t start, end;
    std::vector<const ChartRun*> runs;
  };
  std::vector<Cycle> cycles;
  for (const ChartRun& r : window.runs) {
    if (r.output == window.firstOutput || cycles.empty()) cycles.push_back(Cycle{r.start, r.end, {}});
    cycles.back().end = std::max(cycles.back().end, r.end);
    cycles.back().runs.push_back(&r);
  }
  std::erase_if(cycles, [&](const Cycle& c) { return c.end < a || c.start > b; });

  std::string body;
  double textRight = 0;  // the right end of the run lines
  int y = 10;
  std::string title = "ORVANTE " + formatDateTimeMs(a).substr(0, 16) + " to " + formatDateTimeMs(b).substr(0, 16);
  if (!cycles.empty()) title += " (" + std::to_string(cycles.size()) + " supply cycles, each drawn below)";
  y += panel(body, y, a, b, title, plotWidth);
  // The cycles on the overview's axis: a letter above each start, where it fits.
  char buf[320];
  for (std::size_t i = 0; i < cycles.size(); ++i) {
    const double x = kLeft + static_cast<double>(std::clamp(cycles[i].start, a, b) - a) * plotWidth / static_cast<double>(b - a);
    std::snprintf(buf, sizeof buf, "<text x=\"%.1f\" y=\"%d\" font-size=\"11\" fill=\"#b71c1c\">%c</text>\n", std::min(x, kLeft + plotWidth - 8.0),
                  10 + kTitle - 6, static_cast<char>('A' + i % 26));
    body += buf;
  }
  for (std::size_t i = 0; i < cycles.size(); ++i) {
    const Cycle& c = cycles[i];
    // A little room before and after, so that the first start and the last end are not on the edge.
    const int64_t pad = std::max<int64_t>(5'000, (c.end - c.start) / 20);
    const std::string heading = std::string("Cycle ") + static_cast<char>('A' + i % 26) + "  " + formatTimeOfDayMs(c.start).substr(0, 8) +
                                " to " + formatTimeOfDayMs(c.end).substr(0, 8);
    y += 10 + panel(body, y + 10, c.start - pad, c.end + pad, heading, plotWidth);
    // The runs, one line each: every start, end and length readable as text.
    for (const ChartRun* r : c.runs) {
      std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\" font-size=\"12\">", kLeft, y + 4);
      char line[200];
      std::snprintf(line, sizeof line, "%-14s %s  to  %s   %s", r->output.c_str(), formatTimeOfDayMs(r->start).c_str(),
                    formatTimeOfDayMs(r->end).c_str(), lengthText(r->end - r->start).c_str());
      body += buf + xmlEscape(line) + "</text>\n";
      textRight = std::max(textRight, kLeft + textWidth(std::strlen(line), 12));
      y += 16;
    }
    y += 8;
  }
  const int height = y + 10;
  // Titles and run lines are as long as they are: the drawing grows to hold them.
  int width = kLeft + plotWidth + kRight;
  width = std::max(width, static_cast<int>(std::ceil(textRight)) + 10);
  width = std::max(width, 10 + static_cast<int>(textWidth(title.size(), 14)) + 10);
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  std::snprintf(buf, sizeof buf,
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
                "font-family=\"DejaVu Sans Mono, monospace\" font-size=\"12\" xml:space=\"preserve\">\n",
                width, height, width, height);
  svg += buf;
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  return svg + body + "</svg>\n";
}

}  // namespace host
