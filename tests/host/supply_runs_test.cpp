// The supply run table from changes of the outputs.
// Single-threaded: the test thread plays the collecting thread.
#include "host/trace/supply_runs.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(SupplyRunTable, PairsOnAndOffPerOutput) {
  auto catalog = *VariableCatalog::parse("0,SUPPLY_OUT_1,BOOL\n1,SUPPLY_OUT_2,BOOL\n2,OTHER,BOOL\n", nullptr);
  SupplyRunTable table({"SUPPLY_OUT_1", "SUPPLY_OUT_2"});
  // Each change carries ms in both of its time fields, and a tick of one per 20 ms: 28'801'000
  // gives 1'440'050.
  auto at = [&](uint32_t i, int on, int64_t ms) {
    table.onChange(Change{&catalog.at(i), static_cast<uint32_t>(ms / 20), ms, ms, valueOfInteger(IecType::BOOL, on), true});
  };
  at(0, 0, 0);  // first value, off: no run
  at(0, 1, 28'801'000);
  // OTHER is not among the names given to the table, so this switch-on must not add a third run.
  at(2, 1, 28'801'000);
  at(0, 0, 28'861'020);
  // SUPPLY_OUT_2 never goes off again, so its run has no end time and prints as still on.
  at(1, 1, 30'001'020);
  ASSERT_EQ(table.runs().size(), 2u);
  EXPECT_EQ(table.runs()[0].output, "SUPPLY_OUT_1");
  EXPECT_EQ(*table.runs()[0].endPlantMs - table.runs()[0].startPlantMs, 60'020);
  EXPECT_FALSE(table.runs()[1].endPlantMs);
  const std::string text = table.format();
  // Plant time counts milliseconds from midnight here: 28'801'000 is 8 h and 1 s, and the off at
  // 28'861'020 comes 60.020 s later.
  EXPECT_NE(text.find("SUPPLY_OUT_1   08:00:01.000  08:01:01.020  60.020 s"), std::string::npos) << text;
  EXPECT_NE(text.find("(still on)"), std::string::npos);
}

TEST(SupplyRunTable, ShowsDatesWhenRunsSpanDays) {
  auto catalog = *VariableCatalog::parse("0,SUPPLY_OUT_1,BOOL\n", nullptr);
  SupplyRunTable table({"SUPPLY_OUT_1"});
  // The second start is exactly 86'400'000 ms, one day, after the first, so only the date tells
  // the two apart.
  for (int64_t start : {28'801'000LL, 86'400'000LL + 28'801'000LL}) {
    table.onChange(Change{&catalog.at(0), 1, start, start, valueOfInteger(IecType::BOOL, 1), true});
    table.onChange(Change{&catalog.at(0), 1, start + 60'020, start + 60'020, valueOfInteger(IecType::BOOL, 0), true});
  }
  EXPECT_NE(table.format().find("1970-01-02 08:00:01.000"), std::string::npos) << table.format();
  EXPECT_EQ(SupplyRunTable({"X"}).format(), "Supply runs: none\n");
}

}  // namespace
}  // namespace host
