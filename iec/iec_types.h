// Storage of the twenty IEC 61131-3 elementary types as the module lays them out in memory
// (little-endian, naturally aligned). Plain data only: shared by every thread that touches cells.
#pragma once

#include <cstdint>

typedef uint8_t BOOL;
typedef int8_t SINT;
typedef uint8_t USINT;
typedef uint8_t BYTE;
typedef int16_t INT;
typedef uint16_t UINT;
typedef uint16_t WORD;
typedef int32_t DINT;
typedef uint32_t UDINT;
typedef uint32_t DWORD;
typedef float REAL;
typedef int64_t LINT;
typedef uint64_t ULINT;
typedef uint64_t LWORD;
typedef double LREAL;

// Seconds and nanoseconds; the storage of TIME (a signed duration), DATE, TOD and DT.
struct IEC_TIME {
  int32_t tv_sec;
  int32_t tv_nsec;
  // Field-wise: {0, 1 000 000 000} and {1, 0} are different records (see iec::timeCompare).
  friend constexpr bool operator==(const IEC_TIME&, const IEC_TIME&) = default;
};
typedef IEC_TIME TIME;
typedef IEC_TIME DATE;
typedef IEC_TIME TOD;
typedef IEC_TIME DT;

// A STRING: length 0..126 and a 126-byte body; no terminator. 127 bytes wherever a size counts.
constexpr unsigned STRING_CAPACITY = 126;
struct IEC_STRING {
  uint8_t len;
  char body[STRING_CAPACITY];
};
typedef IEC_STRING STRING;

static_assert(sizeof(IEC_TIME) == 8 && alignof(IEC_TIME) == 4);
static_assert(sizeof(IEC_STRING) == 127 && alignof(IEC_STRING) == 1);

constexpr BOOL IEC_FALSE = 0;
constexpr BOOL IEC_TRUE = 1;
