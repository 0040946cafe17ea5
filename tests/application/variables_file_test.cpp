// The variables file that the build writes next to the library: one line per row of the
// program's variable table, as hosts read it to decode traces and force by name.
// Single-threaded: the test thread only reads the file.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "application/orvante_variable_table.h"

namespace {

// The three fields stay as raw text, so the tests compare the index as a string, and a leading
// zero or stray space counts as a mismatch.
struct Line {
  std::string index, name, type;
};

std::vector<Line> readVariablesFile(std::string* header) {
  std::ifstream in(std::string(ORVANTE_BINARY_DIR) + "/orvante-variables.csv");
  // The check does not stop the function: with no file, both getline calls fail and the caller
  // gets an empty header and no lines.
  EXPECT_TRUE(in.good()) << "the build did not write orvante-variables.csv";
  std::vector<Line> lines;
  std::string text;
  std::getline(in, *header);
  while (std::getline(in, text)) {
    std::stringstream fields(text);
    Line l;
    std::getline(fields, l.index, ',');
    std::getline(fields, l.name, ',');
    std::getline(fields, l.type, ',');
    // Reading the type reaches the end of the text only if no comma follows it, so even a trailing
    // comma fails. A row with too few fields passes here with its later fields empty.
    EXPECT_TRUE(fields.eof()) << "more than three fields: " << text;
    lines.push_back(l);
  }
  return lines;
}

TEST(VariablesFile, ListsEveryRowInOrderWithItsType) {
  std::string header;
  const auto lines = readVariablesFile(&header);
  EXPECT_EQ(header, "index,name,type");
  // Must be fatal, because the loop uses the file's line count to index kVariables.
  ASSERT_EQ(lines.size(), orvante::kVariables.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].index, std::to_string(i));
    EXPECT_EQ(lines[i].name, orvante::kVariables[i].name) << "row " << i;
    EXPECT_EQ(lines[i].type, orvante::iecTypeName(orvante::kVariables[i].type)) << "row " << i;
  }
}

TEST(VariablesFile, TypeCountsAndValueBytesMatchTheTraceLayout) {
  std::string header;
  const auto lines = readVariablesFile(&header);
  std::map<std::string, int> counts;
  for (const auto& l : lines) ++counts[l.type];
  const std::map<std::string, int> expected = {{"BOOL", 241}, {"TIME", 25}, {"DWORD", 13},
                                               {"SINT", 6},   {"INT", 3},   {"WORD", 3},
                                               {"LWORD", 1},  {"TOD", 1},   {"DT", 1}};
  EXPECT_EQ(counts, expected);
  const std::map<std::string, int> sizes = {{"BOOL", 1}, {"SINT", 1}, {"INT", 2},
                                            {"WORD", 2}, {"DWORD", 4}, {"LWORD", 8},
                                            {"TIME", 8}, {"TOD", 8},   {"DT", 8}};
  int bytes = 0;
  // 241 BOOL + 6 SINT + 6 INT + 6 WORD + 52 DWORD + 8 LWORD + 200 TIME + 8 TOD + 8 DT = 535. A
  // type missing from sizes makes at() throw.
  for (const auto& [type, n] : counts) bytes += n * sizes.at(type);
  EXPECT_EQ(bytes, 535);
  // Stops the test before lines[293] could read past the end.
  ASSERT_EQ(lines.size(), 294u);
  EXPECT_EQ(lines[0].name, "CLOCK_SECONDS");
  EXPECT_EQ(lines[82].name, "RUN_COUNTER.CD_EDGE.M");
  EXPECT_EQ(lines[293].name, "RUNS_EQ_1_OUT");
}

}  // namespace
