// The timing chart is well-formed XML (checked with expat), has a row per watched variable,
// and stays small however many changes a row has.
// Single-threaded: the test thread plays the collecting thread.
#include "host/trace/svg_chart.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace host {
namespace {

struct XmlCount {
  std::map<std::string, int> elements;
  std::string text;
};

// Parses with expat; returns the error text, empty when the document is well-formed.
std::string parseXml(const std::string& doc, XmlCount& count) {
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, &count);
  XML_SetElementHandler(
      p, [](void* d, const XML_Char* name, const XML_Char**) { ++static_cast<XmlCount*>(d)->elements[name]; },
      [](void*, const XML_Char*) {});
  XML_SetCharacterDataHandler(p, [](void* d, const XML_Char* s, int len) { static_cast<XmlCount*>(d)->text.append(s, len); });
  std::string error;
  if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_ERROR)
    error = std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " + std::to_string(XML_GetCurrentLineNumber(p));
  XML_ParserFree(p);
  return error;
}

TEST(SvgChart, IsWellFormedWithOneRowPerWatchedVariable) {
  auto catalog = *VariableCatalog::parse("0,SUPPLY_OUT_1,BOOL\n1,RUNS_LEFT,INT\n2,OTHER,BOOL\n3,HOST,BOOL\n", nullptr);
  SvgChart chart;
  const int64_t eight = 8 * 3'600'000;
  for (int i = 0; i < 10; ++i) {
    chart.onChange(Change{&catalog.at(0), 1, 1000 + i * 1000, eight + i * 1000, valueOfInteger(IecType::BOOL, i % 2), true});
    chart.onChange(Change{&catalog.at(1), 1, 1000 + i * 1000, eight + i * 1000, valueOfInteger(IecType::INT, 3 - i % 4), true});
    chart.onChange(Change{&catalog.at(3), 1, 1000 + i * 1000, eight + i * 1000, valueOfInteger(IecType::BOOL, 1), false});
  }
  chart.onCycle(99, 20'000, eight + 19'000);
  std::string svg = chart.render();
  XmlCount count;
  ASSERT_EQ(parseXml(svg, count), "") << svg;
  EXPECT_EQ(count.elements["svg"], 1);
  EXPECT_EQ(count.elements["path"], 2);  // the host-only variable has no row
  EXPECT_NE(count.text.find("SUPPLY_OUT_1"), std::string::npos);
  EXPECT_NE(count.text.find("08:00:10"), std::string::npos);  // an axis label
}

TEST(SvgChart, EscapesNamesAndText) {
  // The catalog refuses such names; the chart must still never emit broken markup.
  Variable odd{0, "A<&>\"B'", IecType::STRING};
  SvgChart chart;
  chart.onChange(Change{&odd, 1, 0, 0, *parseValue(IecType::STRING, "'x<y & \"z\"'").value, true});
  chart.onCycle(2, 100, 100);
  XmlCount count;
  EXPECT_EQ(parseXml(chart.render(), count), "");
  EXPECT_NE(count.text.find("A<&>\"B'"), std::string::npos);
}

TEST(SvgChart, ManyChangesStayWithinAFewPointsPerPixel) {
  auto catalog = *VariableCatalog::parse("0,SUPPLY_LAMP,BOOL\n", nullptr);
  SvgChart chart;
  // A day of a lamp blinking every 520 ms: about 166 000 changes.
  int n = 0;
  for (int64_t t = 0; t < 86'400'000; t += 520, ++n)
    chart.onChange(Change{&catalog.at(0), 1, t, t, valueOfInteger(IecType::BOOL, n % 2), true});
  std::string svg = chart.render({}, 1000);
  XmlCount count;
  ASSERT_EQ(parseXml(svg, count), "");
  EXPECT_LT(svg.size(), 100'000u) << n << " changes";
}

struct Label {
  double x, y, size;
  std::string text;
};

// Every <text> element with its position, font size and text; the drawing's width.
std::vector<Label> labelsOf(const std::string& doc, double* width) {
  struct State {
    std::vector<Label> labels;
    double width = 0;
    bool inText = false;
  } state;
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, &state);
  XML_SetElementHandler(
      p,
      [](void* d, const XML_Char* name, const XML_Char** attrs) {
        auto* st = static_cast<State*>(d);
        std::map<std::string, std::string> a;
        for (int i = 0; attrs[i]; i += 2) a[attrs[i]] = attrs[i + 1];
        if (std::string(name) == "svg") st->width = std::stod(a["width"]);
        if (std::string(name) != "text") return;
        st->labels.push_back(Label{std::stod(a["x"]), std::stod(a["y"]), a.count("font-size") ? std::stod(a["font-size"]) : 12, ""});
        st->inText = true;
      },
      [](void* d, const XML_Char*) { static_cast<State*>(d)->inText = false; });
  XML_SetCharacterDataHandler(p, [](void* d, const XML_Char* s, int len) {
    auto* st = static_cast<State*>(d);
    if (st->inText) st->labels.back().text.append(s, len);
  });
  EXPECT_EQ(XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1), XML_STATUS_OK);
  XML_ParserFree(p);
  *width = state.width;
  return state.labels;
}

// A day like the program's: a timer ramping to 60 s in each run, runs of a minute every
// 20 minutes in three cycles, a counter that steps down; the chart for 07:30-10:30.
class SvgChartDay : public ::testing::Test {
 protected:
  SvgChartDay() : catalog(*VariableCatalog::parse("0,SUPPLY_OUT_1,BOOL\n1,SUPPLY_OUT_2,BOOL\n2,RUN_TIMER.ET,TIME\n3,RUNS_LEFT,INT\n", nullptr)) {
    chart = SvgChart({&catalog.at(2), &catalog.at(0), &catalog.at(1), &catalog.at(3)});
    auto at = [&](uint32_t i, int64_t t, Value v) { chart.onChange(Change{&catalog.at(i), 1, t, day + t, v, true}); };
    at(0, 0, valueOfInteger(IecType::BOOL, 0));
    at(1, 0, valueOfInteger(IecType::BOOL, 0));
    at(2, 0, valueOfTime({0, 0}));
    at(3, 0, valueOfInteger(IecType::INT, 0));
    for (int64_t hour : {7, 8, 9}) {
      for (int k = 0; k < 2; ++k) {
        const int64_t start = hour * 3'600'000 + 1'000 + k * 1'200'000;
        at(k, start, valueOfInteger(IecType::BOOL, 1));
        at(3, start, valueOfInteger(IecType::INT, 2 - k));
        for (int64_t e = 20; e <= 60'000; e += 20) at(2, start + e, valueOfTime({static_cast<int32_t>(e / 1000), static_cast<int32_t>(e % 1000) * 1'000'000}));
        at(k, start + 60'020, valueOfInteger(IecType::BOOL, 0));
        at(2, start + 60'040, valueOfTime({0, 0}));
        runs.push_back(ChartRun{k == 0 ? "SUPPLY_OUT_1" : "SUPPLY_OUT_2", day + start, day + start + 60'020});
      }
    }
    chart.onCycle(9, 86'399'980, day + 86'399'980);
  }
  const int64_t day = 20'000 * 86'400'000LL;
  VariableCatalog catalog;
  SvgChart chart;
  std::vector<ChartRun> runs;
};

TEST_F(SvgChartDay, LabelsStayInsideAndApart) {
  double width = 0;
  for (int plot : {1000, 300}) {
    const std::vector<Label> labels = labelsOf(chart.render({7 * 3'600'000 + 1'800'000, 10 * 3'600'000 + 1'800'000, runs}, plot), &width);
    ASSERT_FALSE(labels.empty());
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const Label& l = labels[i];
      const double w = static_cast<double>(l.text.size()) * l.size * 0.6;
      EXPECT_GE(l.x, 0) << l.text;
      EXPECT_LE(l.x + w, width) << l.text << " at " << l.x << " in " << width;
      for (std::size_t j = 0; j < i; ++j) {
        const Label& m = labels[j];
        const double mw = static_cast<double>(m.text.size()) * m.size * 0.6;
        const bool sameLine = std::abs(l.y - m.y) < std::max(l.size, m.size);
        const bool apart = l.x >= m.x + mw || m.x >= l.x + w;
        EXPECT_TRUE(!sameLine || apart) << "'" << l.text << "' at " << l.x << "," << l.y << " over '" << m.text << "' at " << m.x
                                        << "," << m.y << " (plot " << plot << ")";
      }
    }
  }
}

TEST_F(SvgChartDay, WindowAndOneDetailPanelPerCycle) {
  double width = 0;
  const std::vector<Label> labels = labelsOf(chart.render({7 * 3'600'000 + 1'800'000, 10 * 3'600'000 + 1'800'000, runs}), &width);
  std::vector<std::string> headings, runLines;
  for (const Label& l : labels) {
    if (l.text.rfind("Cycle ", 0) == 0) headings.push_back(l.text);
    if (l.text.rfind("SUPPLY_OUT_", 0) == 0 && l.text.find(" to ") != std::string::npos) runLines.push_back(l.text);
  }
  // 07:00's cycle ends before the window opens.
  EXPECT_EQ(headings, (std::vector<std::string>{"Cycle A  08:00:01 to 08:21:01", "Cycle B  09:00:01 to 09:21:01"}));
  ASSERT_EQ(runLines.size(), 4u);
  EXPECT_EQ(runLines[1], "SUPPLY_OUT_2   08:20:01.000  to  08:21:01.020   60.020 s");
  // The title gives the window.
  EXPECT_NE(labels.front().text.find("07:30 to "), std::string::npos) << labels.front().text;
  EXPECT_NE(labels.front().text.find("10:30"), std::string::npos) << labels.front().text;
}

// Each ramp of the timer is labelled with the value it reaches, not the one it starts from.
TEST_F(SvgChartDay, TimerRampLabelledWithItsEndValue) {
  double width = 0;
  const std::vector<Label> labels = labelsOf(chart.render({8 * 3'600'000 - 60'000, 8 * 3'600'000 + 5 * 60'000, runs}), &width);
  int ends = 0;
  for (const Label& l : labels) {
    EXPECT_NE(l.text, "T#20ms");
    ends += l.text == "T#1m";
  }
  EXPECT_GE(ends, 2);  // the overview's and the detail panel's
}

}  // namespace
}  // namespace host
