// The start-up decision over the current file and the backup, and what a restore may read
// from a file that passed: bad files are outside input and must never mislead the module.
// Single-threaded: the test thread plays the start-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "tests/retain/retain_fixture.h"

namespace {

using retain_test::Bytes;
using retain_test::retainFile;

const Bytes kHash = {0xDE, 0xAD, 0xBE, 0xEF};
constexpr uint32_t kArea = 28;

Bytes pattern(uint8_t seed, size_t n = kArea) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((seed + i * 7) & 1);
  return v;
}

class StartupCheckTest : public retain_test::RetainDirTest {
 protected:
  void SetUp() override {
    RetainDirTest::SetUp();
    static char id[] = "DEADBEEF";
    PLC_ID = id;
    retain::initRetainInfo(kArea);
  }
  // Reads back what a restore would take from the open file: kArea one-byte values, 0xEE
  // where nothing was restored.
  Bytes restored() {
    Bytes out(kArea, 0xEE);
    for (uint32_t i = 0; i < kArea; ++i) Remind(i, 1, &out[i]);
    return out;
  }
};

struct FileCase {
  const char* name;
  std::optional<Bytes> current;
  std::optional<Bytes> backup;
  int decision;
  std::optional<Bytes> values;  // what the restore reads (when the decision is 1)
  bool current_complete;
};

Bytes withHashLength(uint32_t n) {
  Bytes b;
  retain_test::appendLe32(b, kArea);
  retain_test::appendLe32(b, n);
  b.insert(b.end(), kHash.begin(), kHash.end());
  Bytes v = pattern(1);
  b.insert(b.end(), v.begin(), v.end());
  return retain_test::sealed(b);
}

std::vector<FileCase> fileCases() {
  const Bytes a = retainFile(kArea, kHash, pattern(0));
  const Bytes b = retainFile(kArea, kHash, pattern(1));
  Bytes torn(a.begin(), a.begin() + 20);
  Bytes last_byte = a;
  last_byte.back() ^= 0xFF;
  Bytes garbage(5000);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 131 + 7);
  return {
      {"both missing", std::nullopt, std::nullopt, 0, std::nullopt, false},
      {"valid current", a, b, 1, pattern(0), true},
      {"valid backup only", std::nullopt, b, 1, pattern(1), false},
      {"torn current, valid backup", torn, b, 1, pattern(1), false},
      {"current last byte changed", last_byte, b, 1, pattern(1), false},
      {"empty current", Bytes{}, b, 1, pattern(1), false},
      {"four zero bytes", Bytes{0, 0, 0, 0}, std::nullopt, 0, std::nullopt, false},
      {"other program hash", retainFile(kArea, {0xDE, 0xAD, 0xBE, 0xEE}, pattern(0)), b, 1,
       pattern(1), false},
      {"shorter hash", retainFile(kArea, {0xDE, 0xAD, 0xBE}, pattern(0)), std::nullopt, 0,
       std::nullopt, false},
      {"hash length 0xFFFFFFFF", withHashLength(0xFFFFFFFFu), std::nullopt, 0, std::nullopt,
       false},
      {"hash length 5", withHashLength(5), std::nullopt, 0, std::nullopt, false},
      {"garbage both", garbage, garbage, 0, std::nullopt, false},
      {"sealed garbage", retain_test::sealed(garbage), std::nullopt, 0, std::nullopt, false},
      {"both torn", torn, torn, 0, std::nullopt, false},
      {"another area size is accepted", retainFile(kArea + 2, kHash, pattern(3, kArea + 2)),
       std::nullopt, 1, pattern(3), true},
  };
}

TEST_F(StartupCheckTest, DecisionPrefersAValidCurrentFileThenTheBackup) {
  for (const FileCase& c : fileCases()) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(rb_file);
    std::filesystem::remove(rb_file_bckp);
    if (c.current) retain_test::writeFile(rb_file, *c.current);
    if (c.backup) retain_test::writeFile(rb_file_bckp, *c.backup);

    EXPECT_EQ(CheckRetainBuffer(), c.decision);
    EXPECT_EQ(retain::currentFileKnownComplete(), c.current_complete);
    if (c.decision == 1) {
      ASSERT_NE(retain_buffer, nullptr);
      EXPECT_EQ(restored(), *c.values);
      std::fclose(retain_buffer);
      retain_buffer = nullptr;
    } else {
      EXPECT_EQ(retain_buffer, nullptr);
    }
    // A failing file is never repaired or removed.
    EXPECT_EQ(retain_test::readFile(rb_file), c.current);
    EXPECT_EQ(retain_test::readFile(rb_file_bckp), c.backup);
  }
}

TEST_F(StartupCheckTest, FourZeroBytesPassTheResidueButNotTheHash) {
  retain_test::writeFile(rb_file, Bytes{0, 0, 0, 0});
  retain_buffer = std::fopen(rb_file, "rb");
  ASSERT_NE(retain_buffer, nullptr);
  EXPECT_EQ(CheckFileCRC(retain_buffer), 1);
  EXPECT_EQ(CheckFilehash(), 0);
}

TEST_F(StartupCheckTest, EmptyHashAcceptsOnlyFilesWithHashLengthZero) {
  PLC_ID = nullptr;
  retain::initRetainInfo(kArea);
  retain_test::writeFile(rb_file, retainFile(kArea, {}, pattern(5)));
  retain_test::writeFile(rb_file_bckp, retainFile(kArea, kHash, pattern(6)));
  EXPECT_EQ(CheckRetainBuffer(), 1);
  EXPECT_EQ(restored(), pattern(5));
  std::fclose(retain_buffer);
  retain_buffer = nullptr;

  std::filesystem::remove(rb_file);
  EXPECT_EQ(CheckRetainBuffer(), 0);
}

TEST_F(StartupCheckTest, NothingRetainedOpensNoFile) {
  retain::initRetainInfo(0);
  retain_test::writeFile(rb_file, retainFile(0, kHash, {}));
  EXPECT_EQ(CheckRetainBuffer(), 1);
  EXPECT_EQ(retain_buffer, nullptr);
  std::filesystem::remove(rb_file);
  EXPECT_EQ(CheckRetainBuffer(), 1);
  EXPECT_FALSE(retain_test::exists(rb_file));
  EXPECT_FALSE(retain_test::exists(rb_file_bckp));
}

TEST_F(StartupCheckTest, SmallerRecordedAreaRestoresOnlyItsOwnValues) {
  // The checksum and whatever follows the recorded area are never taken as values.
  retain_test::writeFile(rb_file, retainFile(3, kHash, {1, 0, 1}));
  ASSERT_EQ(CheckRetainBuffer(), 1);
  Bytes expected(kArea, 0xEE);
  expected[0] = 1;
  expected[1] = 0;
  expected[2] = 1;
  EXPECT_EQ(restored(), expected);
}

TEST_F(StartupCheckTest, RecordedAreaLargerThanTheFileRestoresOnlyWhatIsThere) {
  // The area size field claims far more than the file holds; the checksum is still right.
  Bytes b;
  retain_test::appendLe32(b, 0xFFFFFFF0u);
  retain_test::appendLe32(b, static_cast<uint32_t>(kHash.size()));
  b.insert(b.end(), kHash.begin(), kHash.end());
  b.insert(b.end(), {1, 1, 0, 1});
  retain_test::writeFile(rb_file, retain_test::sealed(b));
  ASSERT_EQ(CheckRetainBuffer(), 1);
  Bytes expected(kArea, 0xEE);
  expected[0] = 1;
  expected[1] = 1;
  expected[2] = 0;
  expected[3] = 1;
  EXPECT_EQ(restored(), expected);
}

// Four bytes whose CRC-32 is 0, found by running the table backwards from the final register:
// the top byte of each table entry is unique, so each step's table index is determined.
Bytes fourBytesWithChecksumZero() {
  const z_crc_t* table = get_crc_table();
  uint32_t reg = ~0u;  // final register for a checksum of 0
  uint8_t index[4];
  for (int k = 3; k >= 0; --k) {
    int j = 0;
    while ((table[j] >> 24) != (reg >> 24)) ++j;
    index[k] = static_cast<uint8_t>(j);
    reg = (reg ^ static_cast<uint32_t>(table[j])) << 8;
  }
  Bytes out;
  reg = ~0u;
  for (int k = 0; k < 4; ++k) {
    out.push_back(static_cast<uint8_t>((reg ^ index[k]) & 0xFF));
    reg = (reg >> 8) ^ static_cast<uint32_t>(table[index[k]]);
  }
  return out;
}

TEST_F(StartupCheckTest, FileWhoseHashLengthFieldIsItsChecksumRestoresNothing) {
  // Eight bytes: an area size whose CRC-32 is 0, then a zero hash length that doubles as the
  // checksum. It passes both tests with an empty hash, and holds no value at all.
  PLC_ID = nullptr;
  retain::initRetainInfo(kArea);
  Bytes b = fourBytesWithChecksumZero();
  ASSERT_EQ(retain_test::zlibCrc(b), 0u);
  retain_test::appendLe32(b, 0);
  retain_test::writeFile(rb_file, b);
  ASSERT_EQ(CheckRetainBuffer(), 1);
  EXPECT_EQ(restored(), Bytes(kArea, 0xEE));
}

TEST_F(StartupCheckTest, ValueReadsStayWithinAStringSizedRecord) {
  // A 127-byte value at the end of the recorded area, one byte short: not restored.
  Bytes values(200, 0x41);
  retain_test::writeFile(rb_file, retainFile(200, kHash, values));
  ASSERT_EQ(CheckRetainBuffer(), 1);
  IEC_STRING s{};
  Remind(73, sizeof s, &s);  // 73 + 127 = 200: wholly inside
  EXPECT_EQ(s.len, 0x41);
  IEC_STRING t{};
  Remind(74, sizeof t, &t);  // one byte past the area
  EXPECT_EQ(t.len, 0);
}

// Anything at either name that is not a regular file (or a link to one) is an invalid file,
// found so at once: a FIFO is never opened in a way that waits for a writer.
TEST_F(StartupCheckTest, WhatIsNoRegularFileAtEitherNameIsInvalidAndNeverWaitedOn) {
  const Bytes good = retainFile(kArea, kHash, pattern(4));
  enum Kind { kFifo, kDirectory, kLinkLoop, kLinkToGood };
  struct Case {
    const char* name;
    Kind kind;
    bool at_current;  // else at the backup's name, behind a missing current file
    int decision;
  } cases[] = {
      {"FIFO as current", kFifo, true, 1},          {"FIFO as backup", kFifo, false, 0},
      {"directory as current", kDirectory, true, 1}, {"directory as backup", kDirectory, false, 0},
      {"link loop as current", kLinkLoop, true, 1},  {"link loop as backup", kLinkLoop, false, 0},
      {"link to a good file as backup", kLinkToGood, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(rb_file);
    std::filesystem::remove_all(rb_file_bckp);
    std::filesystem::remove_all("elsewhere");
    const char* name = c.at_current ? rb_file : rb_file_bckp;
    switch (c.kind) {
      case kFifo: ASSERT_EQ(mkfifo(name, 0600), 0); break;
      case kDirectory: std::filesystem::create_directories(std::string(name) + "/inside"); break;
      case kLinkLoop: std::filesystem::create_symlink(name, name); break;
      case kLinkToGood:
        retain_test::writeFile("elsewhere", good);
        std::filesystem::create_symlink("elsewhere", name);
        break;
    }
    // With a FIFO at the current name, the backup holds the good file.
    if (c.at_current) retain_test::writeFile(rb_file_bckp, good);

    auto decision = std::async(std::launch::async, [] { return CheckRetainBuffer(); });
    if (decision.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the start-up check blocks";
      // Unblocks an open that waits for a writer, so that the test ends.
      int fd = ::open(name, O_WRONLY | O_NONBLOCK);
      decision.wait();
      if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(decision.get(), c.decision);
    if (c.decision == 1) {
      ASSERT_NE(retain_buffer, nullptr);
      EXPECT_EQ(restored(), pattern(4));
      std::fclose(retain_buffer);
      retain_buffer = nullptr;
    }
  }
}

}  // namespace
