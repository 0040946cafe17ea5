// Type codes of the variable table (kind x 20 + elementary index) and the size of each code.
// Constant data and pure functions: any thread may use them, nothing here changes at run time.
#pragma once

#include <cstdint>

// A code names the kind of cell (0 plain, 1 pointer, 2 output) and the elementary type.
// Index 0/4/8 are DINT/UDINT/REAL and 1/5/9 LINT/ULINT/LREAL: signed, unsigned, floating,
// in the same order as SINT (2) and USINT (6); only their sizes matter to any pass.
enum iec_type_code : uint32_t {
  DINT_CODE = 0, LINT_CODE, SINT_CODE, INT_CODE, UDINT_CODE, ULINT_CODE, USINT_CODE, UINT_CODE,
  REAL_CODE, LREAL_CODE, TIME_CODE, BYTE_CODE, WORD_CODE, DWORD_CODE, LWORD_CODE, BOOL_CODE,
  STRING_CODE, DATE_CODE, TOD_CODE, DT_CODE,

  DINT_PTR_CODE = 20, LINT_PTR_CODE, SINT_PTR_CODE, INT_PTR_CODE, UDINT_PTR_CODE, ULINT_PTR_CODE,
  USINT_PTR_CODE, UINT_PTR_CODE, REAL_PTR_CODE, LREAL_PTR_CODE, TIME_PTR_CODE, BYTE_PTR_CODE,
  WORD_PTR_CODE, DWORD_PTR_CODE, LWORD_PTR_CODE, BOOL_PTR_CODE, STRING_PTR_CODE, DATE_PTR_CODE,
  TOD_PTR_CODE, DT_PTR_CODE,

  DINT_OUT_CODE = 40, LINT_OUT_CODE, SINT_OUT_CODE, INT_OUT_CODE, UDINT_OUT_CODE, ULINT_OUT_CODE,
  USINT_OUT_CODE, UINT_OUT_CODE, REAL_OUT_CODE, LREAL_OUT_CODE, TIME_OUT_CODE, BYTE_OUT_CODE,
  WORD_OUT_CODE, DWORD_OUT_CODE, LWORD_OUT_CODE, BOOL_OUT_CODE, STRING_OUT_CODE, DATE_OUT_CODE,
  TOD_OUT_CODE, DT_OUT_CODE,

  // An entry that every pass skips and every operation ignores.
  UNKNOWN_CODE = 60,
};
static_assert(sizeof(iec_type_code) == 4);
static_assert(DT_CODE == 19 && DT_PTR_CODE == 39 && DT_OUT_CODE == 59);
static_assert(BOOL_CODE == 15 && BOOL_PTR_CODE == 35 && BOOL_OUT_CODE == 55);

// Cell kinds, as code / 20.
constexpr uint32_t PLAIN_CELL_KIND = 0;
constexpr uint32_t POINTER_CELL_KIND = 1;
constexpr uint32_t OUTPUT_CELL_KIND = 2;
constexpr uint32_t TYPE_CODE_COUNT = 60;  // codes 0..59 are valid

// Size of the value of each code in bytes: the trace record (but for STRING), the retain
// record and the forced value. Readers test the code against TYPE_CODE_COUNT first.
inline constexpr uint8_t type_sizes[TYPE_CODE_COUNT] = {
    4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 8, 1, 2, 4, 8, 1, 127, 8, 8, 8,
    4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 8, 1, 2, 4, 8, 1, 127, 8, 8, 8,
    4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 8, 1, 2, 4, 8, 1, 127, 8, 8, 8,
};

namespace debugger {

// Size of a code; 0 for UNKNOWN_CODE and anything above it.
constexpr uint32_t typeSize(uint32_t code) {
  return code < TYPE_CODE_COUNT ? type_sizes[code] : 0;
}
constexpr uint32_t cellKind(uint32_t code) { return code / 20; }
constexpr uint32_t elementaryIndex(uint32_t code) { return code % 20; }
constexpr bool isStringCode(uint32_t code) {
  return code < TYPE_CODE_COUNT && elementaryIndex(code) == STRING_CODE;
}

}  // namespace debugger
