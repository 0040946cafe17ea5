// The program's variable table as constant data: one entry per row of ORVANTE_VARIABLES (name,
// IEC type, place of the cell in the ORVANTE record), the name lookup, and the compile-time
// checks of the row layout. Header-only and constexpr, so hosts may use it without linking the
// module; read-only data, safe from every thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "application/orvante_program.h"

namespace orvante {

// The twenty IEC elementary types. The enumerators are the IEC names (the TYPE tokens of
// ORVANTE_VARIABLES); TIME, DATE, TOD and DT share one storage but stay distinct here.
enum class IecType : uint8_t {
  BOOL, SINT, USINT, BYTE, INT, UINT, WORD, DINT, UDINT, DWORD,
  REAL, LINT, ULINT, LWORD, LREAL, TIME, DATE, TOD, DT, STRING,
};

constexpr std::string_view iecTypeName(IecType t) {
  constexpr std::string_view names[] = {
      "BOOL", "SINT", "USINT", "BYTE", "INT",  "UINT",  "WORD", "DINT", "UDINT", "DWORD",
      "REAL", "LINT", "ULINT", "LWORD", "LREAL", "TIME", "DATE", "TOD",  "DT",    "STRING"};
  return names[static_cast<std::size_t>(t)];
}

// Bytes of the value (not of the cell): what a trace buffer or the retain file holds per row.
constexpr std::size_t iecValueSize(IecType t) {
  switch (t) {
    case IecType::BOOL: case IecType::SINT: case IecType::USINT: case IecType::BYTE: return 1;
    case IecType::INT: case IecType::UINT: case IecType::WORD: return 2;
    case IecType::DINT: case IecType::UDINT: case IecType::DWORD: case IecType::REAL: return 4;
    case IecType::STRING: return sizeof(IEC_STRING);
    default: return 8;  // LINT, ULINT, LWORD, LREAL and the four time types
  }
}

// One row of the table. The cell is a PlainCell: its value at `offset` within ORVANTE, the flag
// byte right after the value (offset + iecValueSize(type)).
struct Variable {
  std::string_view name;  // full member path, e.g. "STARTUP_TIMER.PT"
  IecType type;
  uint32_t offset;        // of the cell within ORVANTE
  uint32_t cellSize;      // sizeof the PlainCell
  uint32_t cellAlign;     // alignof the PlainCell
};

constexpr std::size_t kVariableCount = 294;

// Every row, row 0 first: the index of an entry is the variable's debug index.
inline constexpr std::array<Variable, kVariableCount> kVariables = {{
#define ORVANTE_TABLE_ROW_(PATH, TYPE)                                                      \
  Variable{#PATH, IecType::TYPE, static_cast<uint32_t>(offsetof(ORVANTE, PATH)),            \
           static_cast<uint32_t>(sizeof(std::declval<ORVANTE&>().PATH)),                    \
           static_cast<uint32_t>(alignof(decltype(std::declval<ORVANTE&>().PATH)))},
    ORVANTE_VARIABLES(ORVANTE_TABLE_ROW_)
#undef ORVANTE_TABLE_ROW_
}};

// The row of a full name ("RUN_COUNTER.CD_EDGE.M"), or -1. Names are case-sensitive.
constexpr int findVariable(std::string_view name) {
  for (std::size_t i = 0; i < kVariables.size(); ++i)
    if (kVariables[i].name == name) return static_cast<int>(i);
  return -1;
}

// The value bytes of a row within an instance, and its flag byte.
inline void* valueOf(ORVANTE& instance, const Variable& v) {
  return reinterpret_cast<unsigned char*>(&instance) + v.offset;
}
inline uint8_t& flagsOf(ORVANTE& instance, const Variable& v) {
  return *(reinterpret_cast<uint8_t*>(&instance) + v.offset + iecValueSize(v.type));
}

// The rows that carry RETAIN_FLAG after start-up: the edge memories M of the 28 R_TRIG instances (CD_EDGE's included): the retained rows.
inline constexpr std::array<int, 28> kEdgeMemoryRows = {
    82,  117, 130, 139, 148, 157, 166, 175, 184, 193, 202, 209, 214, 219,
    224, 229, 234, 239, 244, 249, 254, 259, 264, 269, 274, 279, 284, 290};

// ---- compile-time checks ----------------------------------------------------------------

namespace table_checks {

// Each row's cell is a PlainCell of the C++ storage of its IEC type.
#define ORVANTE_CHECK_ROW_TYPE_(PATH, TYPE)                                                     \
  static_assert(std::is_same_v<decltype(std::declval<ORVANTE&>().PATH), iec::PlainCell<::TYPE>>, \
                "row " #PATH " is not a plain cell of " #TYPE);
ORVANTE_VARIABLES(ORVANTE_CHECK_ROW_TYPE_)
#undef ORVANTE_CHECK_ROW_TYPE_

// valueOf and flagsOf find each row's value and flag byte where the compiler put them.
#define ORVANTE_CHECK_ROW_PLACE_(PATH, TYPE)                                                 \
  static_assert(offsetof(ORVANTE, PATH.value) == offsetof(ORVANTE, PATH) &&                  \
                    offsetof(ORVANTE, PATH.flags) ==                                         \
                        offsetof(ORVANTE, PATH) + iecValueSize(IecType::TYPE),               \
                "row " #PATH ": flag byte not right after the value");
ORVANTE_VARIABLES(ORVANTE_CHECK_ROW_PLACE_)
#undef ORVANTE_CHECK_ROW_PLACE_

constexpr std::size_t roundUp(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }

// A block's row list covers its record exactly: each cell at the next offset its alignment
// allows, nothing after the last but tail padding. A field missing from or added to a list, or
// fields listed out of order, fail here.
template <class Rows>
constexpr bool coversRecord(const Rows& rows, std::size_t recordSize, std::size_t recordAlign) {
  std::size_t end = 0;
  for (const auto& r : rows) {
    if (r.offset != roundUp(end, r.cellAlign)) return false;
    end = r.offset + r.cellSize;
  }
  return roundUp(end, recordAlign) == recordSize;
}

#define ORVANTE_BLOCK_ROW_(PATH, TYPE)                                  \
  Variable{#PATH, IecType::TYPE, static_cast<uint32_t>(offsetof(Holder, PATH)), \
           sizeof(std::declval<Holder&>().PATH),                        \
           alignof(decltype(std::declval<Holder&>().PATH))},
template <class Block>
struct BlockHolder {
  Block b;
};
constexpr bool rTrigRowsCoverRecord() {
  using Holder = BlockHolder<R_TRIG>;
  constexpr Variable rows[] = {ORVANTE_R_TRIG_ROWS(ORVANTE_BLOCK_ROW_, b)};
  return coversRecord(rows, sizeof(R_TRIG), alignof(R_TRIG));
}
constexpr bool tonRowsCoverRecord() {
  using Holder = BlockHolder<TON>;
  constexpr Variable rows[] = {ORVANTE_TON_ROWS(ORVANTE_BLOCK_ROW_, b)};
  return coversRecord(rows, sizeof(TON), alignof(TON));
}
constexpr bool ctdRowsCoverRecord() {
  using Holder = BlockHolder<CTD>;
  constexpr Variable rows[] = {ORVANTE_CTD_ROWS(ORVANTE_BLOCK_ROW_, b)};
  return coversRecord(rows, sizeof(CTD), alignof(CTD));
}
#undef ORVANTE_BLOCK_ROW_
static_assert(rTrigRowsCoverRecord(), "R_TRIG rows do not match the R_TRIG record");
static_assert(tonRowsCoverRecord(), "TON rows do not match the TON record");
static_assert(ctdRowsCoverRecord(), "CTD rows do not match the CTD record");

constexpr std::size_t countOf(IecType t) {
  std::size_t n = 0;
  for (const auto& v : kVariables) n += v.type == t;
  return n;
}
constexpr std::size_t valueBytes() {
  std::size_t n = 0;
  for (const auto& v : kVariables) n += iecValueSize(v.type);
  return n;
}
constexpr bool cellsIncreaseAndStayApart() {
  for (std::size_t i = 1; i < kVariables.size(); ++i)
    if (kVariables[i].offset < kVariables[i - 1].offset + kVariables[i - 1].cellSize) return false;
  return kVariables.back().offset + kVariables.back().cellSize <= sizeof(ORVANTE);
}
constexpr bool namesUnique() {
  for (std::size_t i = 0; i < kVariables.size(); ++i)
    if (findVariable(kVariables[i].name) != static_cast<int>(i)) return false;
  return true;
}
// Exactly the rows in `expected` (ascending) satisfy `pred`.
template <std::size_t N, class Pred>
constexpr bool exactlyRows(const std::array<int, N>& expected, Pred pred) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < kVariables.size(); ++i) {
    const bool listed = next < N && expected[next] == static_cast<int>(i);
    if (listed != pred(kVariables[i])) return false;
    next += listed;
  }
  return next == N;
}
constexpr bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

static_assert(kVariables.size() == 294);
static_assert(countOf(IecType::BOOL) == 241);
static_assert(countOf(IecType::TIME) == 25);
static_assert(countOf(IecType::DWORD) == 13);
static_assert(countOf(IecType::SINT) == 6);
static_assert(countOf(IecType::INT) == 3);
static_assert(countOf(IecType::WORD) == 3);
static_assert(countOf(IecType::LWORD) == 1);
static_assert(countOf(IecType::TOD) == 1);
static_assert(countOf(IecType::DT) == 1);
static_assert(valueBytes() == 535, "the trace buffer holds exactly the 535 value bytes");
static_assert(cellsIncreaseAndStayApart(), "cell addresses must increase with the row");
static_assert(namesUnique());
static_assert(exactlyRows(kEdgeMemoryRows, [](const Variable& v) { return endsWith(v.name, ".M"); }));
static_assert(exactlyRows(std::array<int, 6>{47, 57, 67, 89, 99, 109},
                          [](const Variable& v) { return v.type == IecType::SINT; }));
static_assert(kVariables[0].type == IecType::LWORD && kVariables[0].offset == 0);
static_assert(kVariables[293].type == IecType::BOOL);
// Anchors of the row ranges: where each group of rows begins.
static_assert(findVariable("RUNS_LEFT_1") == 40);
static_assert(findVariable("STARTUP_TIMER.EN") == 41);
static_assert(findVariable("RUN_COUNTER.EN") == 71);
static_assert(findVariable("RUN_COUNTER.CD_EDGE.EN") == 78);
static_assert(findVariable("MANUAL_EDGE.EN") == 113);
static_assert(findVariable("TOD_SECONDS_WORD") == 123);
static_assert(findVariable("SLOT_1_GT_ENO") == 124);
static_assert(findVariable("SLOT_9_MOVE_OUT") == 204);
static_assert(findVariable("SLOT_1_START_EDGE.EN") == 205);
static_assert(findVariable("RUN_ELAPSED_EDGE.EN") == 250);
static_assert(findVariable("RUN_TIME") == 285);
static_assert(findVariable("PAUSE_START_EDGE.EN") == 286);
static_assert(findVariable("RUNS_EQ_1_OUT") == 293);

}  // namespace table_checks
}  // namespace orvante
