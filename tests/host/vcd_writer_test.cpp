// The Value Change Dump: header, declarations (block members in scopes), value changes at
// the cycle times in time order.
// Single-threaded: the test thread plays the collecting thread.
#include "host/trace/vcd_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "host/trace/gtkw_file.h"
#include "vcd_check.h"

namespace host {
namespace {

class VcdWriterTest : public ::testing::Test {
 protected:
  VcdWriterTest() : catalog(*VariableCatalog::parse("0,SUPPLY_OUT_1,BOOL\n1,RUNS_LEFT,INT\n2,RUN_TIMER.PT,TIME\n"
                                                    "3,RUN_TIMER.Q,BOOL\n4,CLOCK_SECONDS,LWORD\n",
                                                    nullptr)) {}
  Change change(uint32_t index, Value v, int64_t utcMs, int64_t plantMs) {
    return Change{&catalog.at(index), 1, utcMs, plantMs, v, true};
  }
  VariableCatalog catalog;
};

TEST_F(VcdWriterTest, WritesAValidDumpWithTimesSinceTheStart) {
  std::ostringstream out;
  const int64_t day = 20'000 * 86'400'000LL;
  const int64_t eight = 8 * 3'600'000;
  // The run starts at 07:59:59.000; its first cycle comes a second later.
  VcdWriter vcd(out, {&catalog.at(0), &catalog.at(1), &catalog.at(2), &catalog.at(3)}, day + eight - 1000);
  vcd.onChange(change(0, valueOfInteger(IecType::BOOL, 0), 5'000, day + eight));
  vcd.onChange(change(1, valueOfInteger(IecType::INT, -3), 5'000, day + eight));
  vcd.onChange(change(2, valueOfTime({90, 500'000'000}), 5'000, day + eight));
  vcd.onCycle(1, 5'000, day + eight);
  vcd.onChange(change(0, valueOfInteger(IecType::BOOL, 1), 5'020, day + eight + 20));
  vcd.onChange(change(3, valueOfInteger(IecType::BOOL, 1), 65'040, day + eight + 60'040));
  vcd.onChange(change(4, valueOfInteger(IecType::LWORD, 7), 65'040, day + eight + 60'040));  // not declared
  // A time stamp before the last one (system clock stepped back) is written as the last one.
  vcd.onChange(change(0, valueOfInteger(IecType::BOOL, 0), 60'000, day + eight + 55'000));
  vcd.onCycle(9, 70'000, day + eight + 65'000);
  vcd.close();

  testing::VcdDump d = testing::readVcd(out.str());
  ASSERT_EQ(d.error, "") << out.str();
  EXPECT_EQ(d.sections["$timescale"], "1 ms");
  EXPECT_EQ(d.sections["$date"], "2024-10-04 07:59:59.000");
  EXPECT_EQ(d.sections["$comment"], "time 0 is 2024-10-04 07:59:59.000 on the plant clock; times are milliseconds since then");
  std::set<std::string> names;
  for (auto& [code, name] : d.codeToName) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"SUPPLY_OUT_1", "RUNS_LEFT", "RUN_TIMER.PT", "RUN_TIMER.Q"}));
  ASSERT_EQ(d.changes.size(), 6u);
  EXPECT_EQ(d.changes[0].first, 1000);  // 08:00:00.000, a second after the start
  EXPECT_EQ(d.changes[1].second.second, "b1111111111111101");  // -3 as 16 bits
  EXPECT_EQ(d.changes[2].second.second, "r90.5");
  EXPECT_EQ(d.changes[3].first, 1020);
  EXPECT_EQ(d.changes[4].first, 61'040);
  EXPECT_EQ(d.changes[5].first, 61'040);
  EXPECT_NE(out.str().find("#66000\n"), std::string::npos);  // end of the dump
  EXPECT_EQ(vcd.endTime(), 66'000);
  EXPECT_EQ(vcd.timeOfPlant(day + eight + 4'000), 5'000);
  // The viewer's names, in the order given, with block members under their block's scope.
  EXPECT_EQ(vcd.viewerNames(), (std::vector<std::string>{"ORVANTE.SUPPLY_OUT_1", "ORVANTE.RUNS_LEFT", "ORVANTE.RUN_TIMER.PT",
                                                          "ORVANTE.RUN_TIMER.Q"}));
  EXPECT_EQ(vcd.kinds(), (std::vector<char>{'b', 'i', 'r', 'b'}));
  EXPECT_TRUE(vcd.declares(3));
  EXPECT_FALSE(vcd.declares(4));
}

// The save file names the dump, lists the signals in order with their display flags, zooms so
// that the end fits the pane and puts a named marker at each cycle start.
TEST(GtkwSaveFile, OpensTheDumpWithTheSignalsAndMarkers) {
  GtkwView view{"/data/day.vcd", gtkwPathFor("/data/day.vcd"), {"ORVANTE.SUPPLY_OUT_1", "ORVANTE.RUNS_LEFT"}, {'b', 'i'},
                86'400'000, {28'801'000, 32'401'000}, 1000};
  EXPECT_EQ(view.saveFile, "/data/day.gtkw");
  const std::string text = gtkwSaveFile(view);
  EXPECT_NE(text.find("[dumpfile] \"/data/day.vcd\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n@28\nORVANTE.SUPPLY_OUT_1\n@424\nORVANTE.RUNS_LEFT\n"), std::string::npos) << text;
  // 86 400 s over 1000 pixels at 204 pixels per 2^-z units: z = -log2(86400 * 204).
  EXPECT_NE(text.find("\n*-24.071169 -1 28801000 32401000 -1 "), std::string::npos) << text;
  const std::size_t star = text.find("\n*");
  const std::string markers = text.substr(star, text.find('\n', star + 1) - star);
  EXPECT_EQ(std::count(markers.begin(), markers.end(), ' '), 27) << markers;  // the marker and 26 named ones
}

TEST(VcdWriter, IdentifierCodesArePrintableAndDistinct) {
  std::set<std::string> codes;
  for (std::size_t n = 0; n < 20'000; ++n) {
    std::string c = VcdWriter::identifierCode(n);
    for (char ch : c) ASSERT_TRUE(ch >= 33 && ch <= 126);
    ASSERT_TRUE(codes.insert(c).second) << n;
  }
}

}  // namespace
}  // namespace host
