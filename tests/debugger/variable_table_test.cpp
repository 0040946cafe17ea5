// Decoding of descriptor entries on small tables of the test's own: all three cell kinds of all
// twenty elementary types, unknown codes, and the walk's skipping rule.
// Single-threaded: the test thread only.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "debugger/variable_table.h"

namespace {

// One elementary type: its storage and its plain code (pointer = +20, output = +40).
template <class T, iec_type_code Code>
struct Elem {
  using type = T;
  static constexpr iec_type_code code = Code;
};

using AllElementaryTypes = ::testing::Types<
    Elem<DINT, DINT_CODE>, Elem<LINT, LINT_CODE>, Elem<SINT, SINT_CODE>, Elem<INT, INT_CODE>,
    Elem<UDINT, UDINT_CODE>, Elem<ULINT, ULINT_CODE>, Elem<USINT, USINT_CODE>,
    Elem<UINT, UINT_CODE>, Elem<REAL, REAL_CODE>, Elem<LREAL, LREAL_CODE>,
    Elem<TIME, TIME_CODE>, Elem<BYTE, BYTE_CODE>, Elem<WORD, WORD_CODE>,
    Elem<DWORD, DWORD_CODE>, Elem<LWORD, LWORD_CODE>, Elem<BOOL, BOOL_CODE>,
    Elem<STRING, STRING_CODE>, Elem<DATE, DATE_CODE>, Elem<TOD, TOD_CODE>, Elem<DT, DT_CODE>>;

// The fixture holds no state. It exists so that the typed suite can instantiate the tests below
// once for each type in the list.
template <class E>
class UnpackVarEveryType : public ::testing::Test {};
TYPED_TEST_SUITE(UnpackVarEveryType, AllElementaryTypes);

// Adding 20 or 40 to a code gives an integer, which C++ does not convert back to the enum
// implicitly. The tests also use this to build codes outside the valid range.
iec_type_code codeOf(uint32_t code) { return static_cast<iec_type_code>(code); }

TYPED_TEST(UnpackVarEveryType, SizeOfEachKindIsTheValueSize) {
  using T = typename TypeParam::type;
  // Kinds 0, 1 and 2 are plain, pointer and output. STRING, for example, has plain code 16, so 16,
  // 36 and 56 must all give the size of the value, not of the pointer held in the cell.
  for (uint32_t kind = 0; kind < 3; ++kind)
    EXPECT_EQ(debugger::typeSize(TypeParam::code + 20 * kind), sizeof(T));
}

TYPED_TEST(UnpackVarEveryType, PlainCellReportsItsFlagByteAndOneAddress) {
  using T = typename TypeParam::type;
  // The casts give the list one element type: DEBUG_FLAG | FORCE_FLAG is promoted to int, and a
  // braced list of mixed types would not compile in this loop.
  for (uint8_t stored : {uint8_t{0}, DEBUG_FLAG, uint8_t(DEBUG_FLAG | FORCE_FLAG), RETAIN_FLAG}) {
    iec::PlainCell<T> cell{};
    cell.flags = stored;
    dbgvardsc_entry entry{&cell, TypeParam::code};
    void* real = nullptr;
    // Starting from 0xFF proves that the flags are overwritten. With a start of 0, the case stored
    // = 0 would pass even if nothing were written.
    uint8_t flags = 0xFF;
    void* seen = UnpackVar(&entry, &real, &flags);
    EXPECT_EQ(flags, stored);
    EXPECT_EQ(real, &cell.value);
    // A plain cell has a single place for its value, so the seen address stays the same when
    // FORCE_FLAG is set.
    EXPECT_EQ(seen, &cell.value);
  }
}

TYPED_TEST(UnpackVarEveryType, PointerCellSeesForcedValueOnlyWhileForced) {
  using T = typename TypeParam::type;
  T own{};
  // The last two cases separate the flags: RETAIN_FLAG alone must not select fvalue, and
  // FORCE_FLAG must select it even without DEBUG_FLAG.
  for (uint8_t stored : {uint8_t{0}, DEBUG_FLAG, uint8_t(DEBUG_FLAG | FORCE_FLAG), RETAIN_FLAG,
                         uint8_t(FORCE_FLAG | RETAIN_FLAG)}) {
    iec::PointerCell<T> cell{};
    cell.value = &own;
    cell.flags = stored;
    dbgvardsc_entry entry{&cell, codeOf(TypeParam::code + 20)};
    void* real = nullptr;
    uint8_t flags = 0xFF;
    void* seen = UnpackVar(&entry, &real, &flags);
    EXPECT_EQ(flags, stored);
    EXPECT_EQ(real, &own);
    EXPECT_EQ(seen, (stored & FORCE_FLAG) ? static_cast<void*>(&cell.fvalue) : &own);
  }
}

TYPED_TEST(UnpackVarEveryType, OutputCellAddsOutputFlag) {
  using T = typename TypeParam::type;
  T own{};
  for (uint8_t stored : {uint8_t{0}, DEBUG_FLAG, uint8_t(DEBUG_FLAG | FORCE_FLAG)}) {
    iec::OutputCell<T> cell{};
    cell.value = &own;
    cell.flags = stored;
    dbgvardsc_entry entry{&cell, codeOf(TypeParam::code + 40)};
    void* real = nullptr;
    uint8_t flags = 0;
    void* seen = UnpackVar(&entry, &real, &flags);
    // The decoder adds OUTPUT_FLAG because of the +40 code. The stored byte does not contain it.
    EXPECT_EQ(flags, stored | OUTPUT_FLAG);
    EXPECT_EQ(real, &own);
    EXPECT_EQ(seen, (stored & FORCE_FLAG) ? static_cast<void*>(&cell.fvalue) : &own);
  }
}

TEST(UnpackVar, CodesAboveFiftyNineReportNoFlagsAndNoValue) {
  // The cell is real and has three flags set, so the null and zero results below can only come
  // from rejecting the code.
  iec::PlainCell<BOOL> cell{IEC_TRUE, DEBUG_FLAG | FORCE_FLAG | RETAIN_FLAG};
  for (uint32_t code : {60u, 61u, 255u, 0xFFFFFFFFu}) {
    dbgvardsc_entry entry{&cell, codeOf(code)};
    void* real = nullptr;
    uint8_t flags = 0xFF;  // stale flags of the caller must not survive
    EXPECT_EQ(UnpackVar(&entry, &real, &flags), nullptr) << code;
    EXPECT_EQ(flags, 0) << code;
    EXPECT_EQ(real, nullptr) << code;
  }
}

TEST(TypeSizes, UnknownAndLargerCodesHaveSizeZero) {
  EXPECT_EQ(debugger::typeSize(UNKNOWN_CODE), 0u);
  EXPECT_EQ(debugger::typeSize(61), 0u);
  EXPECT_EQ(debugger::typeSize(0xFFFFFFFFu), 0u);
}

TEST(TypeSizes, StringCodesAre127WhateverTheKind) {
  // The 127 bytes are one length byte and 126 of text. The pointer and output codes report the
  // size of the string they refer to.
  for (uint32_t code : {STRING_CODE, STRING_PTR_CODE, STRING_OUT_CODE}) {
    EXPECT_EQ(debugger::typeSize(code), 127u);
    EXPECT_TRUE(debugger::isStringCode(code));
  }
  EXPECT_FALSE(debugger::isStringCode(UNKNOWN_CODE));
  // Reducing a code modulo 20 is not enough to classify it; the range has to be checked as well.
  EXPECT_FALSE(debugger::isStringCode(76));  // 76 % 20 == 16, but no valid code
}

TEST(ForEachEntry, SkipsUnknownEntriesAndKeepsTableOrder) {
  iec::PlainCell<BOOL> a{}, b{}, c{};
  // Cell b appears under two codes that must be skipped. Since 99 % 20 is 19, a valid elementary
  // index, only a range check keeps that entry out.
  const dbgvardsc_entry table[] = {{&a, BOOL_CODE}, {&b, UNKNOWN_CODE}, {&c, BOOL_CODE},
                                   {&b, codeOf(99)}};
  std::vector<void*> seen;
  debugger::forEachEntry(table, 4, [&](dbgvardsc_entry* e) { seen.push_back(e->cell); });
  // The comparison is ordered, so it checks the sequence of the visits as well as which cells were
  // visited. Trace records are laid out in this same order.
  EXPECT_EQ(seen, (std::vector<void*>{&a, &c}));
}

}  // namespace
