// The save cycle: save timing on a stepped clock, the written file's exact layout, the backup
// rotation, saves cut short, failures told once, and the rule that only a file known to be
// complete is ever turned into the backup, and never rewritten in place.
// Single-threaded: the test thread plays the cycle's publishing step; no writer thread runs,
// so each save is stored on disk before ValidateRetainBuffer returns.
#include <sys/stat.h>

#include <functional>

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
    // As a start in an empty directory leaves it: nothing known complete.
    ASSERT_EQ(CheckRetainBuffer(), 0);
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

TEST_F(SaveCycleTest, ASaveCutShortLeavesThePreviousSaveAsTheBackup) {
  stepAndSave(values(1));
  {
    // The process dies right after creating the new current file.
    retain_test::RefuseFrom death(retain_test::RefuseFrom::Op::kWrite, 1, EIO);
    retain_test::Observing observing(&death);
    testing::internal::CaptureStderr();
    stepAndSave(values(2));
    testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(retain_test::readFile(rb_file_bckp), retainFile(kArea, hash(), values(1)));
  EXPECT_EQ(retain_test::readFile(rb_file), Bytes{});
  EXPECT_FALSE(retain::currentFileKnownComplete());
  ASSERT_EQ(CheckRetainBuffer(), 1);
  Bytes restored(kArea, 0xEE);
  for (uint32_t i = 0; i < kArea; ++i) Remind(i, 1, &restored[i]);
  EXPECT_EQ(restored, values(1));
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
  // A run saves twice, its third save is cut off (the process dies after the rotation's
  // rename), the next run starts from the backup and its first save dies too, with the file
  // created and nothing written.
  using Op = retain_test::RefuseFrom::Op;
  {
    stepAndSave(values(1));
    stepAndSave(values(2));
    testing::internal::CaptureStderr();
    {
      retain_test::RefuseFrom death(Op::kCreate, 1, EIO);
      retain_test::Observing observing(&death);
      stepAndSave(values(3));
    }
    ASSERT_EQ(CheckRetainBuffer(), 1);
    std::fclose(retain_buffer);
    retain_buffer = nullptr;
    {
      retain_test::RefuseFrom death(Op::kWrite, 1, EIO);
      retain_test::Observing observing(&death);
      stepAndSave(values(4));
    }
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(retain_test::readFile(rb_file_bckp), retainFile(kArea, hash(), values(2)));
    ASSERT_EQ(CheckRetainBuffer(), 1);
    Bytes restored(kArea, 0xEE);
    for (uint32_t i = 0; i < kArea; ++i) Remind(i, 1, &restored[i]);
    EXPECT_EQ(restored, values(2));
    std::fclose(retain_buffer);
    retain_buffer = nullptr;
  }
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

TEST_F(SaveCycleTest, AValueReachingPastTheSaveImageDropsThatSaveAndKeepsTheFile) {
  // The values go into the image in place: one that would end past it (a larger value than
  // the area was sized for) must not be written beyond it, and the save is not stored.
  saveValues(values(3));
  const auto before = retain_test::readFile(rb_file);
  ASSERT_TRUE(before);
  for (uint32_t offset : {kArea - 1, kArea + 4, kArea + 200}) {
    SCOPED_TRACE(offset);
    SteppedClock::now.tv_sec += 2;
    InValidateRetainBuffer();
    ASSERT_NE(retain_buffer, nullptr) << "a save is open";
    uint8_t b = 1;
    Retain(0, 1, &b);
    IEC_STRING s{};
    Retain(offset, sizeof s, &s);
    ValidateRetainBuffer();
    EXPECT_EQ(retain_buffer, nullptr);
    EXPECT_EQ(retain_test::readFile(rb_file), before) << "the dropped save changed the file";
  }
  stepAndSave(values(4));
  EXPECT_EQ(retain_test::readFile(rb_file), retainFile(kArea, hash(), values(4))) << "the next save";
}

}  // namespace

namespace {

TEST_F(SaveCycleTest, CompleteFileThatCannotBecomeTheBackupIsReplacedWholeNeverRewrittenInPlace) {
  // The rename of the current file fails (here: a non-empty directory holds the backup's name,
  // as a read-only state directory would refuse it). The last good save is never emptied: the
  // new save is written aside and renamed over it, and the saves go on.
  stepAndSave(values(1));
  ASSERT_TRUE(retain::currentFileKnownComplete());
  std::filesystem::remove(rb_file_bckp);
  std::filesystem::create_directories(std::string(rb_file_bckp) + "/occupied");
  using Op = retain_test::RefuseFrom::Op;
  struct Watch : platform::testing::FileCallObserver {
    bool truncated_current = false;
    int before(const platform::testing::FileCall& c) override {
      if (c.op == Op::kCreate && std::string(c.path) == rb_file) truncated_current = true;
      return 0;
    }
    void after(const platform::testing::FileCall&, int) override {}
  } watch;
  retain_test::Observing observing(&watch);
  testing::internal::CaptureStderr();
  for (uint8_t k = 2; k <= 4; ++k) {
    stepAndSave(values(k));
    EXPECT_EQ(retain_test::readFile(rb_file), retainFile(kArea, hash(), values(k)));
    EXPECT_TRUE(retain::currentFileKnownComplete());
  }
  EXPECT_FALSE(watch.truncated_current);
  EXPECT_FALSE(retain_test::exists("retain_buffer_file.tmp"));
  // Told once, with the cause.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Retain save: cannot rename retain_buffer_file to retain_buffer_file.bak: Is a directory "
            "(errno 21); saving without a new backup\n");
  // Once the backup's place is free again, saves rotate as usual and say so.
  std::filesystem::remove_all(rb_file_bckp);
  testing::internal::CaptureStderr();
  stepAndSave(values(5));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Retain saves succeed again\n");
  EXPECT_EQ(retain_test::readFile(rb_file), retainFile(kArea, hash(), values(5)));
  EXPECT_EQ(retain_test::readFile(rb_file_bckp), retainFile(kArea, hash(), values(4)));
}

struct SaveFault {
  const char* name;
  // Puts the fault in place after a first complete save; returns the observer to install, if any.
  std::function<void(retain_test::RefuseFrom** refuse)> make;
  std::function<void()> clear;
  std::string each_attempt;        // on standard error at every save, in the module's fixed words
  std::vector<std::string> told;   // on standard error and in the log, once each
  std::string at_stop;             // the stop's failing save: told although told before ("": it saves)
};

void PrintTo(const SaveFault& f, std::ostream* os) { *os << f.name; }

class SaveFaults : public SaveCycleTest, public ::testing::WithParamInterface<SaveFault> {};

std::string lines(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += t + "\n";
  return out;
}

TEST_P(SaveFaults, AreToldOnceWithTheirCauseTheStopsFailureAlwaysAndTheRecoveryOnce) {
  const SaveFault& fault = GetParam();
  stepAndSave(values(0));
  stepAndSave(values(1));
  retain_test::RefuseFrom* refuse = nullptr;
  fault.make(&refuse);
  std::optional<retain_test::Observing> observing;
  if (refuse) observing.emplace(refuse);
  const uint32_t warnings = GetLogCount(LOG_WARNING);
  testing::internal::CaptureStderr();
  for (uint8_t k = 2; k <= 5; ++k) stepAndSave(values(k));
  // The first attempt's fixed line comes before the causes it has; the others' stand alone.
  std::string printed = fault.each_attempt + lines(fault.told);
  for (int k = 3; k <= 5; ++k) printed += fault.each_attempt;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), printed);
  EXPECT_EQ(retain_test::warningsFrom(warnings), fault.told);

  // The stop's save meets the same condition: its failure is told again, as the stop's.
  testing::internal::CaptureStderr();
  SteppedClock::stopping = 1;
  stepAndSave(values(6));
  SteppedClock::stopping = 0;
  const std::vector<std::string> stop_told =
      fault.at_stop.empty() ? std::vector<std::string>{} : std::vector<std::string>{fault.at_stop};
  EXPECT_EQ(testing::internal::GetCapturedStderr(), fault.each_attempt + lines(stop_told));
  std::vector<std::string> logged = fault.told;
  logged.insert(logged.end(), stop_told.begin(), stop_told.end());
  EXPECT_EQ(retain_test::warningsFrom(warnings), logged);

  // The last complete save is still restorable meanwhile.
  ASSERT_EQ(CheckRetainBuffer(), 1);
  std::fclose(retain_buffer);
  retain_buffer = nullptr;

  observing.reset();
  fault.clear();
  delete refuse;
  testing::internal::CaptureStderr();
  stepAndSave(values(7));
  stepAndSave(values(8));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Retain saves succeed again\n");
  EXPECT_EQ(retain_test::readFile(rb_file), retainFile(kArea, hash(), values(8)));
  EXPECT_EQ(retain_test::warningsFrom(warnings).back(), "Retain saves succeed again");
}

using Op = retain_test::RefuseFrom::Op;
retain_test::RefuseFrom* onlyKind(Op op, int error) {
  auto* r = new retain_test::RefuseFrom(op, 1, error);
  r->only_that_kind = true;
  return r;
}

constexpr char kCreateFailure[] = "Failed to create retain file : retain_buffer_file\n";

INSTANTIATE_TEST_SUITE_P(
    EachCondition, SaveFaults,
    ::testing::Values(
        SaveFault{"FullDisk", [](retain_test::RefuseFrom** r) { *r = onlyKind(Op::kWrite, ENOSPC); }, [] {}, "",
                  {"Retain save failed: cannot write retain_buffer_file: No space left on device (errno 28)"},
                  "Retain save at the stop failed: cannot write retain_buffer_file: No space left on device (errno "
                  "28); this stop's values are not saved"},
        SaveFault{"SyncFails", [](retain_test::RefuseFrom** r) { *r = onlyKind(Op::kSyncData, EIO); }, [] {}, "",
                  {"Retain save failed: cannot sync retain_buffer_file: Input/output error (errno 5)"},
                  "Retain save at the stop failed: cannot sync retain_buffer_file: Input/output error (errno 5); "
                  "this stop's values are not saved"},
        SaveFault{"ReadOnlyDirectory", [](retain_test::RefuseFrom** r) { *r = onlyKind(Op::kCreate, EROFS); }, [] {},
                  kCreateFailure,
                  {"Retain save failed: cannot create retain_buffer_file: Read-only file system (errno 30)"},
                  "Retain save at the stop failed: cannot create retain_buffer_file: Read-only file system (errno "
                  "30); this stop's values are not saved"},
        SaveFault{"DirectoryAtTheCurrentName",
                  [](retain_test::RefuseFrom**) {
                    std::filesystem::remove(rb_file);
                    std::filesystem::create_directories(std::string(rb_file) + "/occupied");
                  },
                  [] { std::filesystem::remove_all(rb_file); }, "",
                  {"Retain save: retain_buffer_file is a directory; saving under retain_buffer_file.bak until it "
                   "is removed"},
                  ""}),
    [](const ::testing::TestParamInfo<SaveFault>& info) { return std::string(info.param.name); });

TEST_F(SaveCycleTest, ADirectoryAtTheCurrentNameHasEverySaveUnderTheBackupsNameForTheNextStart) {
  // Each start restores the newest save, not the one from before the directory appeared; what
  // the directory holds is left alone.
  std::filesystem::create_directories(std::string(rb_file) + "/occupied");
  for (uint8_t run = 1; run <= 3; ++run) {
    testing::internal::CaptureStderr();
    stepAndSave(values(run));
    stepAndSave(values(static_cast<uint8_t>(run + 10)));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed,
              "Retain save: retain_buffer_file is a directory; saving under retain_buffer_file.bak until it is "
              "removed\n")
        << run;
    EXPECT_EQ(retain_test::readFile(rb_file_bckp), retainFile(kArea, hash(), values(static_cast<uint8_t>(run + 10))));
    // The next start: the directory fails its check, the backup's name holds the newest save.
    retain::initRetainInfo(kArea);
    ASSERT_EQ(CheckRetainBuffer(), 1) << run;
    Bytes restored(kArea, 0xEE);
    for (uint32_t i = 0; i < kArea; ++i) Remind(i, 1, &restored[i]);
    std::fclose(retain_buffer);
    retain_buffer = nullptr;
    EXPECT_EQ(restored, values(static_cast<uint8_t>(run + 10))) << run;
  }
  EXPECT_TRUE(std::filesystem::is_directory(std::string(rb_file) + "/occupied"));
  EXPECT_FALSE(retain_test::exists("retain_buffer_file.tmp"));
}

TEST_F(SaveCycleTest, ACurrentFileThatCannotBeCreatedIsToldInFixedWordsAtEachAttempt) {
  // About once a second, as long as it lasts; the cause once, the recovery once.
  using Op = retain_test::RefuseFrom::Op;
  retain_test::RefuseFrom* refuse = onlyKind(Op::kCreate, EACCES);
  std::optional<retain_test::Observing> observing(refuse);
  testing::internal::CaptureStderr();
  for (int attempt = 0; attempt < 5; ++attempt) stepAndSave(values(1));
  observing.reset();
  delete refuse;
  stepAndSave(values(2));
  std::string expected = kCreateFailure;
  expected += "Retain save failed: cannot create retain_buffer_file: Permission denied (errno 13)\n";
  for (int attempt = 1; attempt < 5; ++attempt) expected += kCreateFailure;
  expected += "Retain saves succeed again\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  EXPECT_EQ(retain_test::readFile(rb_file), retainFile(kArea, hash(), values(2)));
}

TEST_F(SaveCycleTest, WhatIsNoRegularFileAtTheCurrentNameIsReplacedNeverWrittenThrough) {
  // A FIFO would block a writer (or swallow the save), a self-pointing link cannot be opened:
  // either is an invalid current file, replaced whole by the next save.
  for (int kind = 0; kind < 2; ++kind) {
    std::filesystem::remove(rb_file);
    if (kind == 0) {
      ASSERT_EQ(mkfifo(rb_file, 0600), 0);
    } else {
      std::filesystem::create_symlink(rb_file, rb_file);
    }
    ASSERT_EQ(CheckRetainBuffer(), 0);
    testing::internal::CaptureStderr();
    stepAndSave(values(static_cast<uint8_t>(kind + 1)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << kind;
    EXPECT_FALSE(std::filesystem::is_symlink(rb_file)) << kind;
    EXPECT_EQ(retain_test::readFile(rb_file), retainFile(kArea, hash(), values(static_cast<uint8_t>(kind + 1))));
  }
}

TEST_F(SaveCycleTest, CurrentFileRemovedBehindTheSavesBackIsWrittenAnew) {
  stepAndSave(values(1));
  std::filesystem::remove(rb_file);
  stepAndSave(values(2));
  EXPECT_EQ(retain_test::readFile(rb_file), retainFile(kArea, hash(), values(2)));
}

}  // namespace
