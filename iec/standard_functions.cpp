// The six extensible standard functions (see standard_functions.h). Pure; entered on the cycle
// thread by the program scan and the library blocks.
#include "iec/standard_functions.h"

#include <cstdint>

#include "iec/time_arithmetic.h"
#include "runtime/cycle_code.h"

namespace {

// The EN/ENO step shared by all six: FALSE through ENO and no further work when EN is FALSE.
bool enter(BOOL EN, BOOL* ENO) {
  bool enabled = EN != IEC_FALSE;
  if (ENO != nullptr) *ENO = enabled ? IEC_TRUE : IEC_FALSE;
  return enabled;
}

// TRUE when pass(earlier, later) holds for every consecutive pair; TRUE with 0 or 1 operands.
template <class T, class Pass>
BOOL everyPair(std::initializer_list<T> operands, Pass pass) {
  if (operands.size() < 2) return IEC_TRUE;
  const T* p = operands.begin();
  for (const T* q = p + 1; q != operands.end(); p = q++)
    if (!pass(*p, *q)) return IEC_FALSE;
  return IEC_TRUE;
}

// TRUE when every operand after the first equals the first; TRUE with 0 or 1 operands.
template <class T>
BOOL allEqualFirst(std::initializer_list<T> operands) {
  if (operands.size() < 2) return IEC_TRUE;
  const T first = *operands.begin();
  for (const T* p = operands.begin() + 1; p != operands.end(); ++p)
    if (*p != first) return IEC_FALSE;
  return IEC_TRUE;
}

}  // namespace

ORVANTE_CYCLE_CODE BOOL GT__BOOL__DWORD(BOOL EN, BOOL* ENO, std::initializer_list<DWORD> operands) {
  if (!enter(EN, ENO)) return IEC_FALSE;
  return everyPair(operands, [](DWORD a, DWORD b) { return a > b; });
}

BOOL LE_TIME(BOOL EN, BOOL* ENO, std::initializer_list<TIME> operands) {
  if (!enter(EN, ENO)) return IEC_FALSE;
  return everyPair(operands, [](TIME a, TIME b) { return iec::timeLessOrEqual(a, b); });
}

ORVANTE_CYCLE_CODE BOOL EQ__BOOL__INT(BOOL EN, BOOL* ENO, std::initializer_list<INT> operands) {
  if (!enter(EN, ENO)) return IEC_FALSE;
  return allEqualFirst(operands);
}

BOOL EQ__BOOL__UINT(BOOL EN, BOOL* ENO, std::initializer_list<UINT> operands) {
  if (!enter(EN, ENO)) return IEC_FALSE;
  return allEqualFirst(operands);
}

UINT ADD__UINT__UINT(BOOL EN, BOOL* ENO, std::initializer_list<UINT> operands) {
  if (!enter(EN, ENO)) return 0;
  uint32_t sum = 0;  // 32-bit accumulation; the UINT result keeps the low 16 bits
  for (UINT v : operands) sum += v;
  return static_cast<UINT>(sum & 0xFFFFu);
}

BOOL AND__BOOL__BOOL(BOOL EN, BOOL* ENO, std::initializer_list<BOOL> operands) {
  if (!enter(EN, ENO)) return IEC_FALSE;
  if (operands.size() == 0) return IEC_FALSE;
  // The first operand is returned unchanged when it stands alone; every further operand turns
  // the running result into 0 or 1.
  BOOL result = *operands.begin();
  for (const BOOL* p = operands.begin() + 1; p != operands.end() && result != IEC_FALSE; ++p)
    result = *p != IEC_FALSE ? IEC_TRUE : IEC_FALSE;
  return result;
}
