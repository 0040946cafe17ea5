// The variables file: what is accepted, what is refused with the line that is wrong, name
// lookup, and the file the build writes for the program.
// Single-threaded: the test thread only.
#include "host/module/variable_catalog.h"

#include <gtest/gtest.h>

#include <map>

namespace host {
namespace {

// Exercises the variables file from text to lookup. Most tests parse short literal files, and the
// refusals run as a parameterized suite that checks the error text. The last test loads the file
// produced by the build, so it needs that file in the binary directory and its expected totals
// must follow changes to the program. The sample here mixes a CRLF line end and padded fields,
// which must not end up in names or types.
TEST(VariableCatalog, ReadsRowsWithHeaderCommentsAndBlankLines) {
  std::string error;
  auto c = VariableCatalog::parse("index,name,type\n# comment\n\n0,CLOCK_SECONDS,LWORD\r\n1, STARTUP_TIMER.PT ,TIME\n", &error);
  ASSERT_TRUE(c) << error;
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ(c->at(1).name, "STARTUP_TIMER.PT");
  EXPECT_EQ(c->at(1).type, IecType::TIME);
  EXPECT_EQ(c->at(0).type, IecType::LWORD);
}

TEST(VariableCatalog, FindsNamesIgnoringCase) {
  auto c = VariableCatalog::parse("0,MANUAL_REQUEST,BOOL\n1,RUN_TIMER.PT,TIME\n", nullptr);
  ASSERT_TRUE(c);
  ASSERT_NE(c->find("manual_request"), nullptr);
  EXPECT_EQ(c->find("manual_request")->index, 0u);
  EXPECT_EQ(c->find("Run_Timer.pt")->index, 1u);
  // A prefix is no match for find, but suggestions still offers the full name.
  EXPECT_EQ(c->find("MANUAL"), nullptr);
  EXPECT_EQ(c->suggestions("MANUAL", 3), std::vector<std::string>{"MANUAL_REQUEST"});
}

// The message is a fragment of the expected error, not necessarily all of it.
struct BadFile {
  const char* text;
  const char* message;
};

class VariableCatalogRefuses : public ::testing::TestWithParam<BadFile> {};

TEST_P(VariableCatalogRefuses, NamesTheLine) {
  std::string error;
  EXPECT_FALSE(VariableCatalog::parse(GetParam().text, &error));
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

// Indices must run on from 0 without gaps, so 2 after 0 is refused. The names A and a collide
// because lookup ignores case.
INSTANTIATE_TEST_SUITE_P(
    Errors, VariableCatalogRefuses,
    ::testing::Values(BadFile{"0,A,BOOL\n2,B,BOOL\n", "line 2: index 2 where 1 was expected"},
                      BadFile{"0,A,BOOL\n1,a,INT\n", "line 2: duplicate name"},
                      BadFile{"0,A,BIT\n", "line 1: unknown type 'BIT'"}, BadFile{"0,A\n", "expected index,name,type"},
                      BadFile{"0,A B,BOOL\n", "invalid variable name"}, BadFile{"index,name,type\n", "no variables"},
                      BadFile{"0,A,BOOL\nx1,B,BOOL\n", "line 2: index is not a number"}));

TEST(VariableCatalog, TheBuildsFileDescribesTheProgram) {
  std::string error;
  auto c = VariableCatalog::load(ORVANTE_BINARY_DIR "/orvante-variables.csv", &error);
  ASSERT_TRUE(c) << error;
  ASSERT_EQ(c->size(), 294u);
  std::map<IecType, int> counts;
  std::size_t bytes = 0;
  for (const Variable& v : c->variables()) {
    ++counts[v.type];
    bytes += storedSize(v.type);
  }
  EXPECT_EQ(counts[IecType::BOOL], 241);
  EXPECT_EQ(counts[IecType::TIME], 25);
  EXPECT_EQ(counts[IecType::DWORD], 13);
  // 241 BOOLs of 1 byte, 25 TIMEs of 8 and 13 DWORDs of 4 make 493 bytes, so the other 15
  // variables account for 42.
  EXPECT_EQ(bytes, 535u);
  // The names the host relies on.
  for (const char* name : {"CLOCK_SECONDS", "MANUAL_REQUEST", "SUPPLY_OUT_1", "SUPPLY_OUT_2", "SUPPLY_OUT_3",
                           "SUPPLY_LAMP", "STATUS_LAMP", "AUTO_MODE", "AUTO_ARMED", "MANUAL_MODE", "BLINK_TIMER.NOW"})
    EXPECT_NE(c->find(name), nullptr) << name;
  EXPECT_EQ(c->find("BLINK_TIMER.NOW")->type, IecType::TIME);
}

}  // namespace
}  // namespace host
