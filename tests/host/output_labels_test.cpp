// The labels file: its lines replace the defaults one by one, and a wrong line is refused with
// its number and the reason.
#include "host/module/output_labels.h"

#include <gtest/gtest.h>

namespace host {
namespace {

const char* kFile = "0,SUPPLY_OUT_1,BOOL\n1,SUPPLY_OUT_2,BOOL\n2,SUPPLY_LAMP,BOOL\n3,RUNS_LEFT,INT\n";

TEST(OutputLabels, FileLinesReplaceTheDefaultsAndWrongLinesAreRefused) {
  const VariableCatalog catalog = *VariableCatalog::parse(kFile, nullptr);
  std::string error;
  std::optional<OutputLabels> labels =
      OutputLabels::parse("# pumps\n\nsupply_out_1   Pump north field  \r\nSUPPLY_LAMP\tYard lamp\n", catalog, &error);
  ASSERT_TRUE(labels) << error;
  EXPECT_EQ(labels->label("SUPPLY_OUT_1"), "Pump north field");  // the catalog's spelling, trimmed
  EXPECT_EQ(labels->label("SUPPLY_LAMP"), "Yard lamp");
  EXPECT_EQ(labels->label("SUPPLY_OUT_2"), "Output 2");  // a default stays
  EXPECT_EQ(labels->label("RUNS_LEFT"), "");

  const std::pair<std::string, std::string> bad[] = {
      {"SUPPLY_OUT_1 Pump\nNO_SUCH Pump", "line 2: unknown variable 'NO_SUCH'"},
      {"SUPPLY_OUT_2", "line 1: no label after SUPPLY_OUT_2 (NAME label text)"},
      {"SUPPLY_OUT_2 " + std::string(81, 'x'), "line 1: the label of SUPPLY_OUT_2 is longer than 80 characters"},
  };
  for (const auto& [text, says] : bad) {
    error.clear();
    EXPECT_FALSE(OutputLabels::parse(text, catalog, &error)) << text;
    EXPECT_EQ(error, says);
  }
  EXPECT_FALSE(OutputLabels::load("/nonexistent/labels", catalog, &error));
  EXPECT_NE(error.find("cannot read /nonexistent/labels"), std::string::npos) << error;
}

}  // namespace
}  // namespace host
