// The per-variable step of a trace pass on a small table of the test's own: record formats,
// seen values of forced pointer and output cells, forced outputs kept, the retain offset.
// Single-threaded: the test thread plays the cycle inside the debug section.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "debugger/plc_debugger.h"

namespace {

class TracePass : public ::testing::Test {
 protected:
  void SetUp() override {
    debugger::buffer_cursor.store(debug_buffer);
    retain_offset = 0;
  }
  void run(dbgvardsc_entry* table, uint32_t count) {
    debugger::forEachEntry(table, count, DebugIterator);
  }
  std::vector<uint8_t> published() const {
    return std::vector<uint8_t>(debug_buffer, debug_buffer + debugger::publishedSize());
  }
};

template <class T>
std::vector<uint8_t> bytesOf(const T& v, std::size_t n = sizeof(T)) {
  auto* p = reinterpret_cast<const uint8_t*>(&v);
  return std::vector<uint8_t>(p, p + n);
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(TracePass, RecordsTracedValuesInTableOrderWithoutPadding) {
  iec::PlainCell<BOOL> b{IEC_TRUE, DEBUG_FLAG};
  iec::PlainCell<INT> untraced{5, 0};
  iec::PlainCell<INT> i{-2, DEBUG_FLAG};
  iec::PlainCell<TIME> t{{300, 10000000}, DEBUG_FLAG};
  iec::PlainCell<LWORD> l{0x0102030405060708ull, DEBUG_FLAG | FORCE_FLAG};
  dbgvardsc_entry table[] = {{&b, BOOL_CODE}, {&untraced, INT_CODE}, {&i, INT_CODE},
                             {&t, TIME_CODE}, {&l, LWORD_CODE}};
  run(table, 5);
  int32_t sec = 300, nsec = 10000000;
  EXPECT_EQ(published(), concat({{1}, {0xFE, 0xFF}, bytesOf(sec), bytesOf(nsec),
                                 {8, 7, 6, 5, 4, 3, 2, 1}}));
}

TEST_F(TracePass, StringRecordIsLengthBytePlusText) {
  struct Case {
    uint8_t len;       // stored length byte
    uint8_t recorded;  // length byte in the record
  };
  for (Case c : {Case{0, 0}, Case{3, 3}, Case{126, 126}, Case{200, 126}}) {
    SetUp();
    iec::PlainCell<STRING> s{};
    s.value.len = c.len;
    std::memset(s.value.body, 'x', sizeof s.value.body);
    s.flags = DEBUG_FLAG;
    dbgvardsc_entry entry{&s, STRING_CODE};
    run(&entry, 1);
    std::vector<uint8_t> expected(1 + c.recorded, 'x');
    expected[0] = c.recorded;
    EXPECT_EQ(published(), expected) << int(c.len);
  }
}

TEST_F(TracePass, PointerCellTracesForcedValueAndKeepsItsVariable) {
  DWORD own = 11;
  iec::PointerCell<DWORD> unforced{&own, DEBUG_FLAG, 99};
  iec::PointerCell<DWORD> forced{&own, DEBUG_FLAG | FORCE_FLAG, 77};
  dbgvardsc_entry table[] = {{&unforced, DWORD_PTR_CODE}, {&forced, DWORD_PTR_CODE}};
  run(table, 2);
  DWORD a = 11, b = 77;
  EXPECT_EQ(published(), concat({bytesOf(a), bytesOf(b)}));
  EXPECT_EQ(own, 11u);
}

TEST_F(TracePass, ForcedOutputKeepsItsForcedValueInTheVariable) {
  INT own = 1;
  iec::OutputCell<INT> out{&own, DEBUG_FLAG | FORCE_FLAG, 300};
  dbgvardsc_entry entry{&out, INT_OUT_CODE};
  run(&entry, 1);
  INT v = 300;
  EXPECT_EQ(published(), bytesOf(v));
  EXPECT_EQ(own, 300);
  own = 5;  // the program writes its variable; the next pass puts the forced value back
  SetUp();
  run(&entry, 1);
  EXPECT_EQ(own, 300);
}

TEST_F(TracePass, UnforcedOutputTracesItsVariable) {
  INT own = 12;
  iec::OutputCell<INT> out{&own, DEBUG_FLAG, 300};
  dbgvardsc_entry entry{&out, INT_OUT_CODE};
  run(&entry, 1);
  EXPECT_EQ(published(), bytesOf(own));
  EXPECT_EQ(own, 12);
}

TEST_F(TracePass, ForcedOutputStringCopiesTheRecordOverTheVariable) {
  STRING own{};
  own.len = 1;
  own.body[0] = 'z';
  iec::OutputCell<STRING> out{&own, DEBUG_FLAG | FORCE_FLAG, {}};
  out.fvalue.len = 2;
  out.fvalue.body[0] = 'o';
  out.fvalue.body[1] = 'k';
  dbgvardsc_entry entry{&out, STRING_OUT_CODE};
  run(&entry, 1);
  EXPECT_EQ(published(), (std::vector<uint8_t>{2, 'o', 'k'}));
  EXPECT_EQ(own.len, 2);
  EXPECT_EQ(std::memcmp(own.body, "ok", 2), 0);
}

TEST_F(TracePass, RetainedEntriesAdvanceTheRetainOffsetByTheirFullSize) {
  iec::PlainCell<BOOL> m{IEC_TRUE, RETAIN_FLAG};
  iec::PlainCell<STRING> s{};
  s.flags = RETAIN_FLAG | DEBUG_FLAG;
  iec::PlainCell<TIME> t{{1, 0}, 0};
  dbgvardsc_entry table[] = {{&m, BOOL_CODE}, {&s, STRING_CODE}, {&t, TIME_CODE}};
  run(table, 3);
  EXPECT_EQ(retain_offset, 1u + 127u);
  EXPECT_EQ(published(), (std::vector<uint8_t>{0}));  // only the traced empty STRING
}

TEST_F(TracePass, NeverWritesPastTheBuffer) {
  // Run the exported step far more often than one pass would: records that do not fit are
  // dropped, the cursor stays within the buffer.
  iec::PlainCell<LWORD> l{~0ull, DEBUG_FLAG};
  dbgvardsc_entry entry{&l, LWORD_CODE};
  for (int k = 0; k < 100; ++k) DebugIterator(&entry);
  EXPECT_EQ(debugger::publishedSize(), DEBUG_BUFFER_SIZE / 8 * 8);
}

}  // namespace
