// The save cycle: save timing on a stepped clock, the written file's exact layout, the backup
// rotation, the creation failure, and the rule that only a file known to be complete is ever
// turned into the backup.
// Single-threaded: the test thread plays the cycle's publishing step.
#include "tests/retain/retain_fixture.h"

namespace {

using retain_test::Bytes;
using retain_test::retainFile;
using retain_test::SteppedClock;

constexpr uint32_t kArea = 28;

Bytes values(uint8_t seed) {
  Bytes v(kArea);
  for (size_t i = 0; i < kArea; ++i) v[i] = static_cast<uint8_t>(((seed >> (i % 8)) ^ i) & 1);
  return v;
}

class SaveCycleTest : public retain_test::RetainDirTest {
 protected:
  void SetUp() override {
    RetainDirTest::SetUp();
    static char id[] = "0A1B2C3D4E5F";
    PLC_ID = id;
    retain::initRetainInfo(kArea);
  }
  static Bytes hash() { return {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}; }
  // One publishing step one full second after the clock's current reading.
  void stepAndSave(const Bytes& v) {
    SteppedClock::now.tv_sec += 2;
    saveValues(v);
  }
};

TEST_F(SaveCycleTest, WrittenFileHasTheExactLayout) {
  saveValues(values(0x5A));
  auto file = retain_test::readFile(rb_file);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 40u + hash().size());
  EXPECT_EQ(*file, retainFile(kArea, hash(), values(0x5A)));

  std::FILE* f = std::fopen(rb_file, "rb");
  EXPECT_EQ(CheckFileCRC(f), 1);
  std::fclose(f);
  EXPECT_TRUE(retain::currentFileKnownComplete());
}

TEST_F(SaveCycleTest, SaveTimingFollowsTheSteppedClock) {
  struct Step {
    int32_t sec;
    int32_t ms;
    int stopping;
    int expected;
  } steps[] = {
      {100000, 0, 0, 1},    // the first step after load saves
      {100000, 20, 0, 0},
      {100001, 0, 0, 0},    // exactly 1.000 s later: not yet
      {100001, 20, 0, 1},   // the next cycle's step saves
      {100002, 20, 0, 0},   // exactly 1.000 s again
      {100002, 21, 0, 1},   // 1.001 s
      {100003, 20, 0, 0},   // 0.999 s
      {100003, 22, 0, 1},
      {100003, 42, 1, 1},   // the stop always saves
      {100003, 62, 1, 1},
      {100003, 82, 0, 0},
      {96403, 82, 0, 0},    // the clock set back by an hour: no save
      {97000, 0, 0, 0},
      {100004, 62, 0, 0},   // exactly a second past the last save
      {100004, 63, 0, 1},
      {100004, 83, 1, 1},
  };
  for (const Step& s : steps) {
    SteppedClock::set(s.sec, s.ms);
    SteppedClock::stopping = s.stopping;
    EXPECT_EQ(RetainSaveNeeded(), s.expected) << s.sec << "." << s.ms;
  }
}

TEST_F(SaveCycleTest, StopAndRestartWithinASecondWaitsForTheNextSave) {
  SteppedClock::stopping = 1;
  ASSERT_EQ(RetainSaveNeeded(), 1);  // the stop's save
  SteppedClock::stopping = 0;
  // A new start of the runtime keeps the time of the last save.
  retain::initRetainInfo(kArea);
  SteppedClock::set(1000, 500);
  EXPECT_EQ(RetainSaveNeeded(), 0);
  SteppedClock::set(1001, 1);
  EXPECT_EQ(RetainSaveNeeded(), 1);
}

TEST_F(SaveCycleTest, NothingRetainedNeverCreatesOrRenamesAFile) {
  retain::initRetainInfo(0);
  retain_test::writeFile(rb_file, Bytes{1, 2, 3});
  SteppedClock::stopping = 1;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(RetainSaveNeeded(), 0);
    stepAndSave({});
  }
  EXPECT_EQ(retain_test::readFile(rb_file), (Bytes{1, 2, 3}));
  EXPECT_FALSE(retain_test::exists(rb_file_bckp));
}

TEST_F(SaveCycleTest, NoSaveDueWritesNothing) {
  saveValues(values(1));
  auto first = retain_test::readFile(rb_file);
  saveValues(values(2));  // same instant: not due
  EXPECT_EQ(retain_test::readFile(rb_file), first);
  EXPECT_FALSE(retain_test::exists(rb_file_bckp));
  Retain(0, 1, nullptr);  // no save open: nothing is touched
  ValidateRetainBuffer();
  EXPECT_EQ(retain_test::readFile(rb_file), first);
}

TEST_F(SaveCycleTest, ACompleteCurrentFileBecomesTheBackup) {
  stepAndSave(values(1));
  stepAndSave(values(2));
  EXPECT_EQ(retain_test::readFile(rb_file), retainFile(kArea, hash(), values(2)));
  EXPECT_EQ(retain_test::readFile(rb_file_bckp), retainFile(kArea, hash(), values(1)));
  stepAndSave(values(3));
  EXPECT_EQ(retain_test::readFile(rb_file), retainFile(kArea, hash(), values(3)));
  EXPECT_EQ(retain_test::readFile(rb_file_bckp), retainFile(kArea, hash(), values(2)));
}

TEST_F(SaveCycleTest, DuringASaveTheBackupHoldsThePreviousCompleteFile) {
  stepAndSave(values(1));
  SteppedClock::now.tv_sec += 2;
  InValidateRetainBuffer();
  uint8_t v = 1;
  Retain(0, 1, &v);
  std::fflush(retain_buffer);
  EXPECT_EQ(retain_test::readFile(rb_file_bckp), retainFile(kArea, hash(), values(1)));
  // The file being written fails the start-up check until its checksum is appended.
  std::FILE* f = std::fopen(rb_file, "rb");
  EXPECT_EQ(CheckFileCRC(f), 0);
  std::fclose(f);
  EXPECT_FALSE(retain::currentFileKnownComplete());
  ValidateRetainBuffer();
}

TEST_F(SaveCycleTest, FirstSaveAfterStartingFromTheBackupLeavesTheBackupByteIdentical) {
  const Bytes good = retainFile(kArea, hash(), values(7));
  Bytes torn = retainFile(kArea, hash(), values(8));
  torn.resize(17);
  retain_test::writeFile(rb_file, torn);
  retain_test::writeFile(rb_file_bckp, good);

  ASSERT_EQ(CheckRetainBuffer(), 1);  // restores from the backup
  std::fclose(retain_buffer);
  retain_buffer = nullptr;
  EXPECT_FALSE(retain::currentFileKnownComplete());

  stepAndSave(values(9));
  EXPECT_EQ(retain_test::readFile(rb_file_bckp), good);
  EXPECT_EQ(retain_test::readFile(rb_file), retainFile(kArea, hash(), values(9)));

  // Once this run's save completed, the next save rotates as usual.
  stepAndSave(values(10));
  EXPECT_EQ(retain_test::readFile(rb_file_bckp), retainFile(kArea, hash(), values(9)));
  EXPECT_EQ(retain_test::readFile(rb_file), retainFile(kArea, hash(), values(10)));
}

TEST_F(SaveCycleTest, SaveInterruptedTwiceStillLeavesTheLastCompleteFile) {
  // A run saves, a second save is cut off (the process dies: the file is never closed by the
  // module), the next run starts from the backup and its first save is cut off too.
  stepAndSave(values(1));
  stepAndSave(values(2));
  SteppedClock::now.tv_sec += 2;
  InValidateRetainBuffer();  // renames the complete file of values(2) to the backup
  std::fclose(retain_buffer);  // dies with the header written, no values, no checksum
  retain_buffer = nullptr;

  ASSERT_EQ(CheckRetainBuffer(), 1);
  std::fclose(retain_buffer);
  retain_buffer = nullptr;
  SteppedClock::now.tv_sec += 2;
  InValidateRetainBuffer();
  uint8_t v = 1;
  Retain(0, 1, &v);
  std::fclose(retain_buffer);  // dies again inside the first save of the run
  retain_buffer = nullptr;

  EXPECT_EQ(retain_test::readFile(rb_file_bckp), retainFile(kArea, hash(), values(2)));
  ASSERT_EQ(CheckRetainBuffer(), 1);
  Bytes restored(kArea, 0xEE);
  for (uint32_t i = 0; i < kArea; ++i) Remind(i, 1, &restored[i]);
  EXPECT_EQ(restored, values(2));
}

TEST_F(SaveCycleTest, UnverifiedCurrentFileAfterDefaultsIsWrittenInPlace) {
  // Both files invalid at start-up: the first save writes a new current file and neither
  // failing file is renamed over the other.
  const Bytes bad_current = {9, 9, 9};
  const Bytes bad_backup = {8, 8};
  retain_test::writeFile(rb_file, bad_current);
  retain_test::writeFile(rb_file_bckp, bad_backup);
  ASSERT_EQ(CheckRetainBuffer(), 0);
  stepAndSave(values(4));
  EXPECT_EQ(retain_test::readFile(rb_file), retainFile(kArea, hash(), values(4)));
  EXPECT_EQ(retain_test::readFile(rb_file_bckp), bad_backup);
}

TEST_F(SaveCycleTest, FileThatCannotBeCreatedIsReportedAtEachAttempt) {
  stepAndSave(values(1));
  stepAndSave(values(2));
  // A directory in the current file's place cannot be opened for writing.
  std::filesystem::remove(rb_file);
  std::filesystem::create_directory(rb_file);
  for (int attempt = 0; attempt < 2; ++attempt) {
    testing::internal::CaptureStderr();
    SteppedClock::now.tv_sec += 2;
    InValidateRetainBuffer();
    EXPECT_EQ(retain_buffer, nullptr);
    uint8_t v = 1;
    Retain(0, 1, &v);
    ValidateRetainBuffer();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to create retain file : retain_buffer_file\n");
  }
  // The backup still holds a complete save.
  EXPECT_EQ(retain_test::readFile(rb_file_bckp), retainFile(kArea, hash(), values(1)));
  EXPECT_FALSE(retain::currentFileKnownComplete());
}

TEST_F(SaveCycleTest, ValuesAreWrittenAtTheirOffsetsWithTheChecksumFollowingThem) {
  // Multi-byte values (a STRING's 127 bytes among them) go to their offsets in the order the
  // passes write them; the checksum covers every byte.
  retain::initRetainInfo(1 + 8 + 127);
  SteppedClock::now.tv_sec += 2;
  InValidateRetainBuffer();
  uint8_t b = 1;
  IEC_TIME t = {0x01020304, 0x05060708};
  IEC_STRING s{};
  s.len = 3;
  s.body[0] = 'a';
  s.body[125] = 'z';
  Retain(0, 1, &b);
  Retain(1, 8, &t);
  Retain(9, 127, &s);
  ValidateRetainBuffer();
  Bytes v = {1};
  v.insert(v.end(), reinterpret_cast<uint8_t*>(&t), reinterpret_cast<uint8_t*>(&t) + 8);
  v.insert(v.end(), reinterpret_cast<uint8_t*>(&s), reinterpret_cast<uint8_t*>(&s) + 127);
  EXPECT_EQ(retain_test::readFile(rb_file), retainFile(1 + 8 + 127, hash(), v));
}

}  // namespace

namespace {

TEST_F(SaveCycleTest, CompleteFileThatCannotBecomeTheBackupIsNotRewrittenInPlace) {
  // The rename of the current file fails (here: a non-empty directory holds the backup's name,
  // as a read-only state directory would refuse it). The last good save must stay as it is.
  stepAndSave(values(1));
  ASSERT_TRUE(retain::currentFileKnownComplete());
  std::filesystem::remove(rb_file_bckp);
  std::filesystem::create_directories(std::string(rb_file_bckp) + "/occupied");
  for (int attempt = 0; attempt < 2; ++attempt) {
    testing::internal::CaptureStderr();
    stepAndSave(values(2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to create retain file : retain_buffer_file\n");
    EXPECT_EQ(retain_test::readFile(rb_file), retainFile(kArea, hash(), values(1)));
    EXPECT_TRUE(retain::currentFileKnownComplete());
  }
  // Once the backup's place is free again, saves resume as usual.
  std::filesystem::remove_all(rb_file_bckp);
  stepAndSave(values(3));
  EXPECT_EQ(retain_test::readFile(rb_file), retainFile(kArea, hash(), values(3)));
  EXPECT_EQ(retain_test::readFile(rb_file_bckp), retainFile(kArea, hash(), values(1)));
}

TEST_F(SaveCycleTest, CurrentFileRemovedBehindTheSavesBackIsWrittenAnew) {
  stepAndSave(values(1));
  std::filesystem::remove(rb_file);
  stepAndSave(values(2));
  EXPECT_EQ(retain_test::readFile(rb_file), retainFile(kArea, hash(), values(2)));
}

}  // namespace
