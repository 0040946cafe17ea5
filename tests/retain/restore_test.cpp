// The restore half of the debugger's start-up over the program's own table: the 28 retained
// edge memories, the warning when no file is valid, and nothing done when nothing is retained.
// Single-threaded: the test thread plays the start-up, before any cycle.
#include <cstring>

#include "application/config0.h"
#include "application/res0.h"
#include "debugger/plc_debugger.h"
#include "runtime/log_rings.h"
#include "platform/files.h"
#include "tests/retain/retain_fixture.h"

namespace {

using retain_test::Bytes;

constexpr uint32_t kRetained[28] = {82,  117, 130, 139, 148, 157, 166, 175, 184, 193,
                                    202, 209, 214, 219, 224, 229, 234, 239, 244, 249,
                                    254, 259, 264, 269, 274, 279, 284, 290};

uint8_t& valueAt(uint32_t index) {
  void* real = nullptr;
  uint8_t flags = 0;
  UnpackVar(const_cast<dbgvardsc_entry*>(&dbgvardsc[index]), &real, &flags);
  return *static_cast<uint8_t*>(real);
}

Bytes retainedValues() {
  Bytes out;
  for (uint32_t i : kRetained) out.push_back(valueAt(i));
  return out;
}

Bytes pattern() {
  Bytes v(28);
  for (size_t i = 0; i < v.size(); ++i) v[i] = (i % 3 == 0) ? 1 : 0;
  return v;
}

class RestoreTest : public retain_test::RetainDirTest {
 protected:
  void SetUp() override {
    RetainDirTest::SetUp();
    static char id[] = "7e57ab1e";
    PLC_ID = id;
    config_init__();
  }
  static Bytes hash() { return {0x7E, 0x57, 0xAB, 0x1E}; }
};

TEST_F(RestoreTest, ProgramRetainsItsTwentyEightEdgeMemoriesInTableOrder) {
  EXPECT_EQ(GetRetainSize(), 28u);
  EXPECT_EQ(retain_size, 28u);
  // A second start of the runtime in the same loaded module computes the same size.
  config_init__();
  EXPECT_EQ(GetRetainSize(), 28u);
  uint32_t retained_seen = 0;
  for (uint32_t i = 0; i < DEBUG_VARIABLE_COUNT; ++i) {
    void* real = nullptr;
    uint8_t flags = 0;
    UnpackVar(const_cast<dbgvardsc_entry*>(&dbgvardsc[i]), &real, &flags);
    if (flags & RETAIN_FLAG) {
      ASSERT_LT(retained_seen, 28u);
      EXPECT_EQ(i, kRetained[retained_seen]);
      ++retained_seen;
    }
  }
  EXPECT_EQ(retained_seen, 28u);
}

TEST_F(RestoreTest, ValidBackupBehindATornCurrentFileIsRestoredWithoutWarning) {
  Bytes torn = retain_test::retainFile(28, hash(), Bytes(28, 1));
  torn.resize(30);
  retain_test::writeFile(rb_file, torn);
  retain_test::writeFile(rb_file_bckp, retain_test::retainFile(28, hash(), pattern()));
  const uint32_t warnings = GetLogCount(LOG_WARNING);
  retain::restoreRetainedValues();
  EXPECT_EQ(retainedValues(), pattern());
  EXPECT_EQ(GetLogCount(LOG_WARNING), warnings);
  EXPECT_EQ(retain_buffer, nullptr);  // the restored file is closed
  EXPECT_EQ(retain_offset, 0u);
}

TEST_F(RestoreTest, NoValidFileLogsTheWarningOnceAndKeepsTheInitialValues) {
  retain_test::writeFile(rb_file, Bytes{1, 2, 3, 4, 5});
  retain_test::writeFile(rb_file_bckp, retain_test::retainFile(28, {0x7E, 0x57}, pattern()));
  const uint32_t warnings = GetLogCount(LOG_WARNING);
  retain::restoreRetainedValues();
  EXPECT_EQ(retainedValues(), Bytes(28, 0));
  ASSERT_EQ(GetLogCount(LOG_WARNING), warnings + 1);
  char text[64] = {};
  uint32_t tick = 0;
  uint32_t sec = 0, nsec = 0;
  ASSERT_EQ(GetLogMessage(LOG_WARNING, warnings, text, sizeof text, &tick, &sec, &nsec), 38u);
  EXPECT_EQ(std::memcmp(text, "RETAIN memory invalid - defaults used", 38), 0);
  EXPECT_EQ(retain_buffer, nullptr);
}

TEST_F(RestoreTest, NothingRetainedReadsNoFileAndLogsNothing) {
  // Strip the retain marks, as a build without retained variables would have them.
  for (uint32_t i : kRetained) iec::keepFlags(*debugger::flagByte(dbgvardsc[i]), ~RETAIN_FLAG);
  const Bytes garbage = {9, 9, 9};
  retain_test::writeFile(rb_file, garbage);
  const uint32_t warnings = GetLogCount(LOG_WARNING);
  retain::restoreRetainedValues();
  EXPECT_EQ(retain_info.area_size, 0u);
  EXPECT_EQ(GetLogCount(LOG_WARNING), warnings);
  EXPECT_EQ(retain_buffer, nullptr);
  // No save is ever due: nothing is created or renamed.
  retain_test::SteppedClock::stopping = 1;
  saveValues({});
  EXPECT_EQ(retain_test::readFile(rb_file), garbage);
  EXPECT_FALSE(retain_test::exists(rb_file_bckp));
}

TEST_F(RestoreTest, RestoredFileBecomesTheBackupAtTheFirstSave) {
  const Bytes current = retain_test::retainFile(28, hash(), pattern());
  retain_test::writeFile(rb_file, current);
  retain::restoreRetainedValues();
  EXPECT_EQ(retainedValues(), pattern());
  EXPECT_TRUE(retain::currentFileKnownComplete());
  retain_test::SteppedClock::now.tv_sec += 5;
  retain_offset = 0;
  InValidateRetainBuffer();
  __for_each_variable_do(RetainIterator);
  ValidateRetainBuffer();
  EXPECT_EQ(retain_test::readFile(rb_file_bckp), current);
  EXPECT_EQ(retain_test::readFile(rb_file), current);  // the same values saved again
}

}  // namespace

namespace {

// Counts the syncs the module makes.
struct SyncCount : platform::testing::FileCallObserver {
  int syncs = 0;
  void after(const platform::testing::FileCall& c, int error) override {
    using Op = platform::testing::FileCall::Op;
    if (error == 0 && (c.op == Op::kSyncData || c.op == Op::kSyncDirectory)) ++syncs;
  }
};

// Starts (restore and one save) with ORVANTE_RETAIN_NO_SYNC=1 in the current directory;
// returns the syncs made and the warnings logged.
std::pair<int, std::vector<std::string>> startAndSaveWithoutSyncs() {
  retain_test::writeFile(rb_file, retain_test::retainFile(28, {0x7E, 0x57, 0xAB, 0x1E}, pattern()));
  setenv("ORVANTE_RETAIN_NO_SYNC", "1", 1);
  SyncCount count;
  const uint32_t warnings = GetLogCount(LOG_WARNING);
  {
    retain_test::Observing observing(&count);
    testing::internal::CaptureStderr();
    retain::restoreRetainedValues();
    retain_test::SteppedClock::now.tv_sec += 5;
    retain_offset = 0;
    InValidateRetainBuffer();
    __for_each_variable_do(RetainIterator);
    ValidateRetainBuffer();
    testing::internal::GetCapturedStderr();
  }
  unsetenv("ORVANTE_RETAIN_NO_SYNC");
  return {count.syncs, retain_test::warningsFrom(warnings)};
}

TEST_F(RestoreTest, TheNoSyncOptionIsHonouredOnlyWhereNothingSurvivesAPowerCut) {
  // On the disk the tests run on, the option is refused and every sync is made.
  auto [syncs, warnings] = startAndSaveWithoutSyncs();
  if (platform::inMemoryFileSystem(".")) GTEST_SKIP() << "the scratch directory is in memory here";
  EXPECT_EQ(syncs, 4);  // the restored file and its directory, the saved file and its directory
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "ORVANTE_RETAIN_NO_SYNC ignored: the state directory keeps its files across a power cut"});
  EXPECT_EQ(retain_test::readFile(rb_file_bckp), retain_test::retainFile(28, hash(), pattern()));

  // In a directory of a file system held in memory, no sync and no warning.
  if (!platform::inMemoryFileSystem("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm";
  const auto previous = std::filesystem::current_path();
  char dir[] = "/dev/shm/orvante-no-sync-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::filesystem::current_path(dir);
  auto [in_memory_syncs, in_memory_warnings] = startAndSaveWithoutSyncs();
  const auto saved = retain_test::readFile(rb_file);
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(in_memory_syncs, 0);
  EXPECT_TRUE(in_memory_warnings.empty());
  EXPECT_EQ(saved, retain_test::retainFile(28, hash(), pattern()));
}

}  // namespace
