// Registration, forcing and reset of single entries of every cell kind, on cells of the test's
// own (the program holds only plain cells).
// Single-threaded: the test thread plays the host and the cycle.
#include <gtest/gtest.h>

#include <cstring>

#include "debugger/plc_debugger.h"

namespace {

// Returns the flags as UnpackVar decodes them from the entry, which can differ from the byte
// stored in the cell: for an output cell the decoded flags also carry OUTPUT_FLAG.
uint8_t flagsOf(dbgvardsc_entry entry) {
  void* real = nullptr;
  uint8_t flags = 0;
  UnpackVar(&entry, &real, &flags);
  return flags;
}

TEST(RegisterEntry, WithoutValueOnlyAddsTheTraceFlag) {
  // The cell starts with RETAIN_FLAG so that the test notices if registration assigns the flag
  // byte instead of adding to it.
  iec::PlainCell<INT> cell{1234, RETAIN_FLAG};
  dbgvardsc_entry entry{&cell, INT_CODE};
  debugger::registerEntry(entry, nullptr);
  EXPECT_EQ(cell.flags, DEBUG_FLAG | RETAIN_FLAG);
  EXPECT_EQ(cell.value, 1234);
  debugger::registerEntry(entry, nullptr);  // twice: no change after the first
  EXPECT_EQ(cell.flags, DEBUG_FLAG | RETAIN_FLAG);
  EXPECT_EQ(cell.value, 1234);
}

TEST(RegisterEntry, ForcingAPlainCellWritesTheValueItself) {
  iec::PlainCell<DWORD> cell{7, 0};
  dbgvardsc_entry entry{&cell, DWORD_CODE};
  DWORD first = 0xA1B2C3D4, second = 42;
  debugger::registerEntry(entry, &first);
  EXPECT_EQ(cell.flags, DEBUG_FLAG | FORCE_FLAG);
  EXPECT_EQ(cell.value, first);
  debugger::registerEntry(entry, &second);  // the second value wins
  EXPECT_EQ(cell.value, second);
  debugger::registerEntry(entry, nullptr);  // re-registering keeps it forced, same value
  EXPECT_EQ(cell.flags, DEBUG_FLAG | FORCE_FLAG);
  EXPECT_EQ(cell.value, second);
}

TEST(RegisterEntry, ForcingAPointerCellLeavesTheVariableAlone) {
  LWORD own = 5;
  iec::PointerCell<LWORD> cell{&own, 0, 0};
  dbgvardsc_entry entry{&cell, LWORD_PTR_CODE};
  // All eight bytes differ, so a partial or reordered copy cannot compare equal.
  LWORD forced = 0x0102030405060708ull;
  debugger::registerEntry(entry, &forced);
  EXPECT_EQ(cell.flags, DEBUG_FLAG | FORCE_FLAG);
  EXPECT_EQ(cell.fvalue, forced);
  EXPECT_EQ(own, 5u);
  void* real = nullptr;
  uint8_t flags = 0;
  // While forced, the two results of UnpackVar part: it returns the address of the forced value,
  // and stores that of the variable itself in real.
  EXPECT_EQ(UnpackVar(&entry, &real, &flags), &cell.fvalue);
  EXPECT_EQ(real, &own);
}

TEST(RegisterEntry, ForcingAnOutputCellWritesForcedValueAndVariable) {
  TIME own{1, 2};
  iec::OutputCell<TIME> cell{&own, 0, {}};
  dbgvardsc_entry entry{&cell, TIME_OUT_CODE};
  // Both halves differ from the starting {1, 2}, so copying just one of them into fvalue or own
  // fails a check below.
  TIME forced{300, 500000000};
  debugger::registerEntry(entry, &forced);
  EXPECT_EQ(cell.flags, DEBUG_FLAG | FORCE_FLAG);  // OUTPUT_FLAG is never stored
  EXPECT_EQ(cell.fvalue.tv_sec, 300);
  EXPECT_EQ(cell.fvalue.tv_nsec, 500000000);
  EXPECT_EQ(own.tv_sec, 300);
  EXPECT_EQ(own.tv_nsec, 500000000);
}

TEST(RegisterEntry, ForcingAStringCopiesAll127Bytes) {
  iec::PlainCell<STRING> cell{};
  dbgvardsc_entry entry{&cell, STRING_CODE};
  STRING forced{};
  forced.len = 3;
  // The text runs well past len = 3, and the comparison covers the whole STRING. A copy that
  // stopped at the stored length would leave the tail zero and fail.
  for (unsigned i = 0; i < STRING_CAPACITY; ++i) forced.body[i] = static_cast<char>('a' + i % 26);
  debugger::registerEntry(entry, &forced);
  EXPECT_EQ(std::memcmp(&cell.value, &forced, sizeof(STRING)), 0);
}

TEST(RegisterEntry, ValueFromAnUnalignedHostBufferArrivesWhole) {
  // The host's buffer need not be aligned; the cell side is still written correctly.
  alignas(8) uint8_t host[16] = {};
  const LWORD forced = 0x1122334455667788ull;
  // Relative to the 8-aligned array, 1 and 3 are odd addresses, while 4 suits a 4-byte access but
  // not an 8-byte one. The largest offset ends at byte 12 of 16.
  for (std::size_t offset : {1u, 3u, 4u}) {
    // memcpy places the value because storing through an LWORD pointer at these offsets would be
    // undefined behaviour.
    std::memcpy(host + offset, &forced, sizeof forced);
    iec::PlainCell<LWORD> cell{0, 0};
    debugger::registerEntry(dbgvardsc_entry{&cell, LWORD_CODE}, host + offset);
    EXPECT_EQ(cell.value, forced) << offset;
  }
}

TEST(RegisterEntry, UnknownCodeIsIgnored) {
  iec::PlainCell<BOOL> cell{IEC_FALSE, 0};
  BOOL forced = IEC_TRUE;
  // 60 is the first code after the three groups of twenty. A real value is passed, so a code
  // wrongly taken as valid would change the flags or the BOOL.
  for (uint32_t code : {60u, 61u, 0xFFFFFFFFu}) {
    debugger::registerEntry(dbgvardsc_entry{&cell, static_cast<iec_type_code>(code)}, &forced);
    EXPECT_EQ(cell.flags, 0);
    EXPECT_EQ(cell.value, IEC_FALSE);
  }
}

TEST(ResetIterator, ClearsTraceAndForceOnlyAndKeepsValues) {
  DWORD own = 9;
  iec::PlainCell<BOOL> plain{IEC_TRUE, DEBUG_FLAG | FORCE_FLAG | RETAIN_FLAG};
  // This cell and the output cell share own. Their forced values, 77 and 0, differ from its 9, so
  // a reset that wrote either one back would show in the last check.
  iec::PointerCell<DWORD> pointer{&own, DEBUG_FLAG | FORCE_FLAG, 77};
  iec::OutputCell<DWORD> output{&own, DEBUG_FLAG, 0};
  dbgvardsc_entry table[] = {{&plain, BOOL_CODE}, {&pointer, DWORD_PTR_CODE}, {&output, DWORD_OUT_CODE}};
  debugger::forEachEntry(table, 3, ResetDebugVariablesIterator);
  EXPECT_EQ(plain.flags, RETAIN_FLAG);
  EXPECT_EQ(plain.value, IEC_TRUE);  // a formerly forced plain value stays
  EXPECT_EQ(pointer.flags, 0);
  EXPECT_EQ(pointer.fvalue, 77u);
  EXPECT_EQ(output.flags, 0);
  // OUTPUT_FLAG is still reported although the stored byte is now 0, because it follows from the
  // entry's type code and not from the cell.
  EXPECT_EQ(flagsOf(table[2]), OUTPUT_FLAG);
  EXPECT_EQ(own, 9u);
}

TEST(ResetIterator, IgnoresUnknownCode) {
  iec::PlainCell<BOOL> cell{IEC_TRUE, DEBUG_FLAG | FORCE_FLAG};
  dbgvardsc_entry entry{&cell, UNKNOWN_CODE};
  ResetDebugVariablesIterator(&entry);
  EXPECT_EQ(cell.flags, DEBUG_FLAG | FORCE_FLAG);
}

}  // namespace
