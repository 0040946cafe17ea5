// The Value Change Dump: header, declarations (block members in scopes), value changes at
// the cycle times in time order.
// Single-threaded: the test thread plays the collecting thread.
#include "host/trace/vcd_writer.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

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

TEST_F(VcdWriterTest, WritesAValidDumpWithTimesOfTheDay) {
  std::ostringstream out;
  VcdWriter vcd(out, {&catalog.at(0), &catalog.at(1), &catalog.at(2), &catalog.at(3)}, "2026-05-01");
  const int64_t day = 20'000 * 86'400'000LL;
  const int64_t eight = 8 * 3'600'000;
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
  EXPECT_EQ(d.sections["$date"], "2026-05-01");
  std::set<std::string> names;
  for (auto& [code, name] : d.codeToName) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"SUPPLY_OUT_1", "RUNS_LEFT", "RUN_TIMER.PT", "RUN_TIMER.Q"}));
  ASSERT_EQ(d.changes.size(), 6u);
  EXPECT_EQ(d.changes[0].first, eight);  // 08:00:00.000 as ms of the day
  EXPECT_EQ(d.changes[1].second.second, "b1111111111111101");  // -3 as 16 bits
  EXPECT_EQ(d.changes[2].second.second, "r90.5");
  EXPECT_EQ(d.changes[3].first, eight + 20);
  EXPECT_EQ(d.changes[4].first, eight + 60'040);
  EXPECT_EQ(d.changes[5].first, eight + 60'040);
  EXPECT_NE(out.str().find("#" + std::to_string(eight + 65'000) + "\n"), std::string::npos);  // end of the dump
  EXPECT_TRUE(vcd.declares(3));
  EXPECT_FALSE(vcd.declares(4));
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
