// The library against its public header include/orvante/orvante.h: this unit sees both the
// module's own declarations and the header's, so that the two cannot drift apart.
//  - The header's records and constants are compiled in a namespace of their own and compared
//    with the module's types below: sizes, alignments, field offsets and field types, values.
//  - Its declarations are then compiled against the module's own records, next to the
//    module's declarations of the same names: a function or data object whose type differs
//    fails to compile (a C function or object declared twice with two types).
// That the header names every exported symbol and only those is checked by tests/abi.
// No code and no data: nothing here runs, so no thread enters it.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <type_traits>

#include "application/config0.h"
#include "application/orvante_program.h"
#include "application/res0.h"
#include "debugger/plc_debugger.h"
#include "debugger/type_codes.h"
#include "debugger/variable_table.h"
#include "iec/iec_types.h"
#include "iec/logger_block.h"
#include "iec/python_blocks.h"
#include "iec/value_cell.h"
#include "platform/critical_section.h"
#include "python_bridge/py_ext.h"
#include "runtime/gates.h"
#include "runtime/log_rings.h"
#include "runtime/plc_main.h"
#include "runtime/retain.h"
#include "runtime/tick_alignment.h"

namespace orvante::pub {
#define ORVANTE_RECORDS_ONLY
#include "orvante/orvante.h"
#undef ORVANTE_RECORDS_ONLY
}  // namespace orvante::pub
#undef ORVANTE_ORVANTE_H

namespace {

namespace pub = orvante::pub;

// Constants of two different enumerations, compared as numbers.
constexpr bool same(long long a, long long b) { return a == b; }

template <class A, class B>
constexpr bool sameShape() {
  return sizeof(A) == sizeof(B) && alignof(A) == alignof(B) && std::is_standard_layout_v<A> &&
         std::is_standard_layout_v<B> && std::is_trivially_copyable_v<A> && std::is_trivially_copyable_v<B>;
}

#define ORVANTE_SAME_FIELD(Record, field)                                                  \
  static_assert(offsetof(pub::Record, field) == offsetof(::Record, field), #Record "." #field " offset"); \
  static_assert(std::is_same_v<decltype(pub::Record::field), decltype(::Record::field)>, #Record "." #field " type")

static_assert(sameShape<pub::IEC_TIME, ::IEC_TIME>());
ORVANTE_SAME_FIELD(IEC_TIME, tv_sec);
ORVANTE_SAME_FIELD(IEC_TIME, tv_nsec);

static_assert(sameShape<pub::IEC_STRING, ::IEC_STRING>());
ORVANTE_SAME_FIELD(IEC_STRING, len);
ORVANTE_SAME_FIELD(IEC_STRING, body);

static_assert(sameShape<pub::PLC_TIMEB, ::PLC_TIMEB>());
ORVANTE_SAME_FIELD(PLC_TIMEB, time);
ORVANTE_SAME_FIELD(PLC_TIMEB, millitm);
ORVANTE_SAME_FIELD(PLC_TIMEB, timezone);
ORVANTE_SAME_FIELD(PLC_TIMEB, dstflag);

static_assert(sameShape<pub::retain_info_t, ::retain_info_t>());
ORVANTE_SAME_FIELD(retain_info_t, area_size);
ORVANTE_SAME_FIELD(retain_info_t, hash_length);
ORVANTE_SAME_FIELD(retain_info_t, hash_bytes);
ORVANTE_SAME_FIELD(retain_info_t, values_offset);
ORVANTE_SAME_FIELD(retain_info_t, header_crc32);

// The module types the code as an enumeration over a 32-bit unsigned word; C sees the word.
static_assert(sameShape<pub::dbgvardsc_entry, ::dbgvardsc_entry>());
ORVANTE_SAME_FIELD(dbgvardsc_entry, cell);
static_assert(offsetof(pub::dbgvardsc_entry, type_code) == offsetof(::dbgvardsc_entry, type_code));
static_assert(std::is_same_v<decltype(pub::dbgvardsc_entry::type_code), std::underlying_type_t<iec_type_code>>);

// The log rings keep their trailer as bytes; the header's record is its layout.
static_assert(sizeof(pub::LOG_MESSAGE) == orvante::logs::kTrailerSize);
static_assert(offsetof(pub::LOG_MESSAGE, number) == 0 && offsetof(pub::LOG_MESSAGE, length) == 4 &&
              offsetof(pub::LOG_MESSAGE, tick) == 8 && offsetof(pub::LOG_MESSAGE, tv_sec) == 12 &&
              offsetof(pub::LOG_MESSAGE, tv_nsec) == 16);
static_assert(pub::LOG_RING_SIZE == orvante::logs::kRingSize);
static_assert(pub::LOG_MAX_MESSAGE == orvante::logs::kMaxBody);
static_assert(same(pub::LOG_CRITICAL, ::LOG_CRITICAL) && same(pub::LOG_WARNING, ::LOG_WARNING) &&
              same(pub::LOG_INFO, ::LOG_INFO) && same(pub::LOG_DEBUG, ::LOG_DEBUG));

static_assert(same(pub::DEBUG_FLAG, ::DEBUG_FLAG) && same(pub::FORCE_FLAG, ::FORCE_FLAG) &&
              same(pub::RETAIN_FLAG, ::RETAIN_FLAG) && same(pub::OUTPUT_FLAG, ::OUTPUT_FLAG));
static_assert(same(pub::DEBUG_VARIABLE_COUNT, ::DEBUG_VARIABLE_COUNT));
static_assert(same(pub::DEBUG_BUFFER_SIZE, ::DEBUG_BUFFER_SIZE));

// Every type code, by name.
#define ORVANTE_SAME_CODES(T) \
  static_assert(same(pub::T##_CODE, ::T##_CODE) && same(pub::T##_PTR_CODE, ::T##_PTR_CODE) && same(pub::T##_OUT_CODE, ::T##_OUT_CODE), #T)
ORVANTE_SAME_CODES(DINT);
ORVANTE_SAME_CODES(LINT);
ORVANTE_SAME_CODES(SINT);
ORVANTE_SAME_CODES(INT);
ORVANTE_SAME_CODES(UDINT);
ORVANTE_SAME_CODES(ULINT);
ORVANTE_SAME_CODES(USINT);
ORVANTE_SAME_CODES(UINT);
ORVANTE_SAME_CODES(REAL);
ORVANTE_SAME_CODES(LREAL);
ORVANTE_SAME_CODES(TIME);
ORVANTE_SAME_CODES(BYTE);
ORVANTE_SAME_CODES(WORD);
ORVANTE_SAME_CODES(DWORD);
ORVANTE_SAME_CODES(LWORD);
ORVANTE_SAME_CODES(BOOL);
ORVANTE_SAME_CODES(STRING);
ORVANTE_SAME_CODES(DATE);
ORVANTE_SAME_CODES(TOD);
ORVANTE_SAME_CODES(DT);
static_assert(same(pub::UNKNOWN_CODE, ::UNKNOWN_CODE));

// What the header passes as uint8_t where the module says BOOL.
static_assert(std::is_same_v<BOOL, uint8_t>);

}  // namespace

// The declarations, against the module's own records.
#define ORVANTE_RECORDS_PROVIDED
#include "orvante/orvante.h"
