// The timing chart is well-formed XML (checked with expat), has a row per watched variable,
// and stays small however many changes a row has.
// Single-threaded: the test thread plays the collecting thread.
#include "host/trace/svg_chart.h"

#include <expat.h>
#include <gtest/gtest.h>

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
  std::string svg = chart.render(1000);
  XmlCount count;
  ASSERT_EQ(parseXml(svg, count), "");
  EXPECT_LT(svg.size(), 100'000u) << n << " changes";
}

}  // namespace
}  // namespace host
