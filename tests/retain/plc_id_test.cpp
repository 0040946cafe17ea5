// The program hash read from PLC_ID and the record retain_info computed from it.
// Single-threaded: the test thread plays the start-up.
#include <cstring>
#include <memory>

#include "tests/retain/retain_fixture.h"

namespace {

using retain_test::Bytes;

TEST(ScanHexPair, AgreesWithTheLibraryScanOfEveryPairAlone) {
  // The reference: "%02X" on a text made of just the two characters (C locale).
  for (int a = 1; a < 256; ++a) {
    for (int b = 1; b < 256; ++b) {
      char text[3] = {static_cast<char>(a), static_cast<char>(b), 0};
      unsigned value = 0;
      std::sscanf(text, "%02X", &value);
      ASSERT_EQ(retain::scanHexPair(text[0], text[1]), static_cast<uint8_t>(value))
          << "pair " << a << "," << b;
    }
  }
}

// Sets PLC_ID to an exactly sized heap copy of text (so that a read past its end is caught
// by the address sanitizer), computes the record and returns the hash.
class PlcIdTest : public retain_test::RetainDirTest {
 protected:
  Bytes hashOf(const char* text, uint32_t area_size = 28) {
    if (text) {
      id_.reset(new char[std::strlen(text) + 1]);
      std::memcpy(id_.get(), text, std::strlen(text) + 1);
      PLC_ID = id_.get();
    } else {
      PLC_ID = nullptr;
    }
    retain::initRetainInfo(area_size);
    return Bytes(retain_info.hash_bytes, retain_info.hash_bytes + retain_info.hash_length);
  }
  std::unique_ptr<char[]> id_;
};

TEST_F(PlcIdTest, HashBytesFollowTheTextPairByPair) {
  struct Case {
    const char* id;
    Bytes hash;
  } cases[] = {
      {nullptr, {}},
      {"", {}},
      {"A", {}},                       // a last character without a partner is ignored
      {"ABCDE", {0xAB, 0xCD}},         // odd length: the fifth character is ignored
      {"00ff7F", {0x00, 0xFF, 0x7F}},  // either case
      {"12zz34", {0x12, 0x00, 0x34}},  // a pair that does not scan gives 0
      {"1z", {0x01}},                  // the scan stops at the first non-digit
      {"  AB", {0x00, 0xAB}},          // a blank pair does not reach into the next pair
      {" 1-1+F", {0x01, 0xFF, 0x0F}},  // blank, sign: as the conversion reads them
      {"0x10", {0x00, 0x10}},
      {"\xff\xfe", {0x00}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hashOf(c.id), c.hash) << (c.id ? c.id : "(null)");
    EXPECT_EQ(retain_info.values_offset, 8 + c.hash.size());
  }
}

TEST_F(PlcIdTest, HeaderChecksumCoversSizeLengthAndHash) {
  for (const char* id : {(const char*)nullptr, "", "DEADBEEF01", "0123456789abcdef0"}) {
    for (uint32_t area : {0u, 28u, 0xFFFFFFFFu}) {
      Bytes hash = hashOf(id, area);
      Bytes header;
      retain_test::appendLe32(header, area);
      retain_test::appendLe32(header, static_cast<uint32_t>(hash.size()));
      header.insert(header.end(), hash.begin(), hash.end());
      EXPECT_EQ(retain_info.header_crc32, retain_test::zlibCrc(header));
      EXPECT_EQ(retain_info.area_size, area);
      EXPECT_NE(retain_info.hash_bytes, nullptr);
    }
  }
}

TEST_F(PlcIdTest, CleanupReleasesTheHashAndAnotherStartComputesItAgain) {
  hashOf("AABB");
  CleanupRetain();
  EXPECT_EQ(retain_info.hash_bytes, nullptr);
  EXPECT_EQ(hashOf("CC"), (Bytes{0xCC}));
  // A start without a shutdown in between replaces the hash (no leak under the sanitizer).
  EXPECT_EQ(hashOf("DDEE"), (Bytes{0xDD, 0xEE}));
}

}  // namespace
