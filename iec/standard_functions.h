// The six extensible standard functions the program and the library blocks call. Pure: they
// keep no state and touch nothing but ENO. Entered on the cycle thread (program scan, blocks).
//
// Argument list: EN, then ENO (null when the caller does not want it), then the operands. The
// operand count is operands.size(). With EN FALSE a function stores FALSE through a non-null
// ENO and returns FALSE / 0 without reading an operand. With 0 or 1 operands the comparisons
// return TRUE, ADD and AND return the first operand (0 when there is none).
#pragma once

#include <initializer_list>

#include "iec/iec_types.h"

// TRUE when each operand is greater than the next (unsigned 32-bit).
BOOL GT__BOOL__DWORD(BOOL EN, BOOL* ENO, std::initializer_list<DWORD> operands);
// TRUE when each operand is at or before the next in the TIME order.
BOOL LE_TIME(BOOL EN, BOOL* ENO, std::initializer_list<TIME> operands);
// TRUE when every operand equals the first (16-bit).
BOOL EQ__BOOL__INT(BOOL EN, BOOL* ENO, std::initializer_list<INT> operands);
BOOL EQ__BOOL__UINT(BOOL EN, BOOL* ENO, std::initializer_list<UINT> operands);
// The sum of all operands modulo 65 536.
UINT ADD__UINT__UINT(BOOL EN, BOOL* ENO, std::initializer_list<UINT> operands);
// TRUE when all operands are non-zero; 0 or 1 whenever there are two operands or more.
BOOL AND__BOOL__BOOL(BOOL EN, BOOL* ENO, std::initializer_list<BOOL> operands);
