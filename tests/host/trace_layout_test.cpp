// Splitting a published buffer by the traced variables: index order, STRING records of their
// own length, and buffers that do not fit the layout.
// Single-threaded: the test thread plays the collecting thread.
#include "host/trace/trace_layout.h"

#include <gtest/gtest.h>

namespace host {
namespace {

// Checks how TraceLayout cuts one raw buffer into records, giving each an offset and a length. The
// tests pick indices from this five-variable catalog, hand split some literal bytes and decode the
// records through valueOfRecord. The catalog text has to stay parseable, because the result is
// dereferenced directly.
VariableCatalog smallCatalog() {
  return *VariableCatalog::parse("0,W,WORD\n1,B,BOOL\n2,S,STRING\n3,T,TIME\n4,L,LWORD\n", nullptr);
}

TEST(TraceLayout, RecordsFollowIndexOrderWhateverTheRequestOrder) {
  const VariableCatalog c = smallCatalog();
  // The repeated 3 collapses into one entry, leaving variables 0, 1 and 3, so index 3 gets slot 2.
  TraceLayout layout(c, {3, 0, 3, 1});
  ASSERT_EQ(layout.variables().size(), 3u);
  EXPECT_EQ(layout.variables()[0]->name, "W");
  EXPECT_EQ(layout.variables()[2]->name, "T");
  EXPECT_EQ(layout.slotOf(3), 2);
  EXPECT_EQ(layout.slotOf(2), -1);
  // WORD takes 2 bytes, low byte first, BOOL takes 1, and TIME takes 8 (seconds 5, nanoseconds 7),
  // so T starts at 2 + 1 = 3.
  const uint8_t buffer[] = {0x34, 0x12, 1, 5, 0, 0, 0, 7, 0, 0, 0};
  std::vector<uint32_t> off, len;
  ASSERT_TRUE(layout.split(buffer, sizeof buffer, off, len, nullptr));
  EXPECT_EQ(integerOf(IecType::WORD, TraceLayout::valueOfRecord(buffer + off[0], len[0])), 0x1234);
  EXPECT_EQ(off[2], 3u);
  EXPECT_EQ(timeOf(TraceLayout::valueOfRecord(buffer + off[2], len[2])).nanoseconds, 7);
}

TEST(TraceLayout, StringRecordIsLengthByteAndText) {
  const VariableCatalog c = smallCatalog();
  TraceLayout layout(c, {1, 2, 4});
  // BOOL is byte 0, the string record is bytes 1 to 3, and LWORD fills the 8 bytes from 4.
  const uint8_t buffer[] = {1, 2, 'h', 'i', 9, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint32_t> off, len;
  ASSERT_TRUE(layout.split(buffer, sizeof buffer, off, len, nullptr));
  EXPECT_EQ(len[1], 3u);
  EXPECT_EQ(formatValue(IecType::STRING, TraceLayout::valueOfRecord(buffer + off[1], len[1])), "'hi'");
  EXPECT_EQ(integerOf(IecType::LWORD, TraceLayout::valueOfRecord(buffer + off[2], len[2])), 9);
}

TEST(TraceLayout, RefusesBuffersOfAnotherShape) {
  const VariableCatalog c = smallCatalog();
  TraceLayout layout(c, {0, 2});
  std::vector<uint32_t> off, len;
  std::string error;
  // After the WORD, the string announces 3 characters but only 2 follow.
  const uint8_t tooShort[] = {1, 2, 3, 'a', 'b'};
  EXPECT_FALSE(layout.split(tooShort, sizeof tooShort, off, len, &error));
  EXPECT_NE(error.find("does not match"), std::string::npos);
  // The empty string ends the layout at byte 3, so the 9 is left over.
  const uint8_t tooLong[] = {1, 2, 0, 9};
  EXPECT_FALSE(layout.split(tooLong, sizeof tooLong, off, len, nullptr));
  const uint8_t badLength[] = {1, 2, 200};
  EXPECT_FALSE(layout.split(badLength, sizeof badLength, off, len, &error));
  EXPECT_NE(error.find("length 200"), std::string::npos);
  EXPECT_FALSE(layout.split(nullptr, 0, off, len, nullptr));
  // With nothing traced, zero bytes are an exact fit.
  EXPECT_TRUE(TraceLayout(c, {}).split(nullptr, 0, off, len, nullptr));
}

}  // namespace
}  // namespace host
