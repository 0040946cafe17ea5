// The retain passes on a small table of the test's own: which values a retain-only pass
// saves (forced outputs, pointer cells), the forced-output copy, and the restore pass.
// Single-threaded: the test thread plays the start-up and the cycle's publishing step.
#include <cstring>

#include "debugger/plc_debugger.h"
#include "tests/retain/retain_fixture.h"

namespace {

using retain_test::Bytes;

class RetainPassesTest : public retain_test::RetainDirTest {
 protected:
  void SetUp() override {
    RetainDirTest::SetUp();
    retain_offset = 0;
  }
  void TearDown() override {
    retain_offset = 0;
    RetainDirTest::TearDown();
  }
  // Size of the retained area of a table, by the same per-variable step as GetRetainSize.
  static uint32_t areaOf(dbgvardsc_entry* table, uint32_t count) {
    retain_size = 0;
    debugger::forEachEntry(table, count, GetRetainSizeIterator);
    return retain_size;
  }
  // One publishing step that only retains.
  static void savePass(dbgvardsc_entry* table, uint32_t count) {
    retain_test::SteppedClock::now.tv_sec += 2;
    retain_offset = 0;
    InValidateRetainBuffer();
    debugger::forEachEntry(table, count, RetainIterator);
    ValidateRetainBuffer();
    retain_offset = 0;
  }
  static int restorePass(dbgvardsc_entry* table, uint32_t count) {
    retain_offset = 0;
    int decision = CheckRetainBuffer();
    if (decision) {
      debugger::forEachEntry(table, count, RemindIterator);
      if (retain_buffer) std::fclose(retain_buffer);
      retain_buffer = nullptr;
    }
    retain_offset = 0;
    return decision;
  }
};

TEST_F(RetainPassesTest, SavesRealValuesOfRetainedEntriesInTableOrder) {
  iec::PlainCell<BOOL> m1{IEC_TRUE, RETAIN_FLAG};
  iec::PlainCell<INT> not_retained{7, DEBUG_FLAG};
  iec::PlainCell<TIME> t{{5, 6}, RETAIN_FLAG | DEBUG_FLAG};
  iec::PlainCell<BOOL> forced{IEC_TRUE, RETAIN_FLAG | DEBUG_FLAG | FORCE_FLAG};
  DWORD own = 0x11223344;
  iec::PointerCell<DWORD> ptr{&own, RETAIN_FLAG | DEBUG_FLAG | FORCE_FLAG, 0x55667788};
  BOOL out_own = IEC_FALSE;
  iec::OutputCell<BOOL> out{&out_own, RETAIN_FLAG | DEBUG_FLAG | FORCE_FLAG, IEC_TRUE};
  dbgvardsc_entry table[] = {{&m1, BOOL_CODE},         {&not_retained, INT_CODE},
                             {nullptr, UNKNOWN_CODE},  {&t, TIME_CODE},
                             {&forced, BOOL_CODE},     {&ptr, DWORD_PTR_CODE},
                             {&out, BOOL_OUT_CODE}};
  const uint32_t area = areaOf(table, 7);
  ASSERT_EQ(area, 1u + 8 + 1 + 4 + 1);
  retain::initRetainInfo(area);
  savePass(table, 7);

  // A forced output takes its forced value in its own storage, and that is what is saved;
  // a forced pointer cell that is no output saves its own storage, not the forced value.
  EXPECT_EQ(out_own, IEC_TRUE);
  int32_t sec = 5, nsec = 6;
  Bytes values = {1};
  values.insert(values.end(), reinterpret_cast<uint8_t*>(&sec), reinterpret_cast<uint8_t*>(&sec) + 4);
  values.insert(values.end(), reinterpret_cast<uint8_t*>(&nsec), reinterpret_cast<uint8_t*>(&nsec) + 4);
  values.push_back(1);
  values.insert(values.end(), {0x44, 0x33, 0x22, 0x11});
  values.push_back(1);
  EXPECT_EQ(retain_test::readFile(rb_file), retain_test::retainFile(area, {}, values));
}

TEST_F(RetainPassesTest, ForcedOutputIsKeptOnlyWhenTraced) {
  BOOL own = IEC_FALSE;
  iec::OutputCell<BOOL> untraced{&own, FORCE_FLAG, IEC_TRUE};
  dbgvardsc_entry entry{&untraced, BOOL_OUT_CODE};
  RetainIterator(&entry);
  EXPECT_EQ(own, IEC_FALSE);
  untraced.flags = FORCE_FLAG | DEBUG_FLAG;
  RetainIterator(&entry);
  EXPECT_EQ(own, IEC_TRUE);
  EXPECT_EQ(retain_offset, 0u);  // not retained: the offset does not move
}

TEST_F(RetainPassesTest, RestorePutsSavedValuesBackIntoTheVariables) {
  iec::PlainCell<BOOL> m[4] = {{1, RETAIN_FLAG}, {0, RETAIN_FLAG}, {1, RETAIN_FLAG}, {1, RETAIN_FLAG}};
  iec::PlainCell<STRING> s{};
  s.flags = RETAIN_FLAG;
  s.value.len = 2;
  std::memcpy(s.value.body, "ok", 2);
  WORD own = 0xBEEF;
  iec::PointerCell<WORD> p{&own, RETAIN_FLAG, 0};
  dbgvardsc_entry table[] = {{&m[0], BOOL_CODE}, {&m[1], BOOL_CODE}, {&s, STRING_CODE},
                             {&m[2], BOOL_CODE}, {&p, WORD_PTR_CODE}, {&m[3], BOOL_CODE}};
  const uint32_t area = areaOf(table, 6);
  ASSERT_EQ(area, 4u + 127 + 2);
  retain::initRetainInfo(area);
  savePass(table, 6);

  // The program's initialisation resets everything; the restore brings the saved values back.
  for (auto& c : m) c.value = 0;
  s.value = IEC_STRING{};
  own = 0;
  ASSERT_EQ(restorePass(table, 6), 1);
  EXPECT_EQ(m[0].value, 1);
  EXPECT_EQ(m[1].value, 0);
  EXPECT_EQ(m[2].value, 1);
  EXPECT_EQ(m[3].value, 1);
  EXPECT_EQ(s.value.len, 2);
  EXPECT_EQ(std::memcmp(s.value.body, "ok", 2), 0);
  EXPECT_EQ(own, 0xBEEF);
  EXPECT_EQ(p.flags, RETAIN_FLAG);  // flags are never part of the file
}

TEST_F(RetainPassesTest, BothFilesInvalidLeavesInitialValues) {
  iec::PlainCell<BOOL> m{1, RETAIN_FLAG};
  dbgvardsc_entry table[] = {{&m, BOOL_CODE}};
  retain::initRetainInfo(areaOf(table, 1));
  retain_test::writeFile(rb_file, Bytes{0, 1, 2});
  EXPECT_EQ(restorePass(table, 1), 0);
  EXPECT_EQ(m.value, 1);
}

}  // namespace
