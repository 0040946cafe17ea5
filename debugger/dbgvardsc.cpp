// The descriptor table of the program instance RES0__INSTANCE0, generated from the program's
// own variable list (ORVANTE_VARIABLES), so that the rows, their order and their types have
// one source. Constant data, read by every thread.
#include <cstddef>

#include "application/orvante_variables.h"
#include "application/res0.h"
#include "debugger/variable_table.h"

#define DBGVARDSC_ENTRY_(PATH, TYPE) {&RES0__INSTANCE0.PATH, TYPE##_CODE},
const dbgvardsc_entry dbgvardsc[DEBUG_VARIABLE_COUNT] = {ORVANTE_VARIABLES(DBGVARDSC_ENTRY_)};
#undef DBGVARDSC_ENTRY_

namespace {

// The same rows as constants, to check the table when the module is built: one entry per
// program variable, cell addresses increasing with the index, sizes adding up to the buffer.
struct Row {
  std::size_t offset;
  uint32_t code;
};
#define DBGVARDSC_ROW_(PATH, TYPE) Row{offsetof(ORVANTE, PATH), TYPE##_CODE},
constexpr Row kRows[] = {ORVANTE_VARIABLES(DBGVARDSC_ROW_)};
#undef DBGVARDSC_ROW_

constexpr bool offsetsIncrease() {
  for (std::size_t i = 1; i < std::size(kRows); ++i)
    if (kRows[i].offset <= kRows[i - 1].offset) return false;
  return true;
}
constexpr uint32_t totalSize() {
  uint32_t sum = 0;
  for (const Row& row : kRows) sum += debugger::typeSize(row.code);
  return sum;
}
constexpr bool allPlain() {
  for (const Row& row : kRows)
    if (row.code >= POINTER_CELL_KIND * 20) return false;
  return true;
}

static_assert(std::size(kRows) == DEBUG_VARIABLE_COUNT, "one entry per program variable");
static_assert(offsetsIncrease(), "cell addresses increase with the debug index");
static_assert(totalSize() == DEBUG_BUFFER_SIZE, "the trace buffer holds every variable once");
static_assert(allPlain(), "the program holds plain cells only");

}  // namespace
