// include/orvante/orvante.h compiled alone as C++11 (-Wall -Wextra -Werror -pedantic): C linkage,
// and the same records as in C. Compiled only; nothing runs.
#include <orvante/orvante.h>

static_assert(sizeof(IEC_TIME) == 8 && sizeof(IEC_STRING) == 127 && sizeof(LOG_MESSAGE) == 20, "record sizes");
static_assert(sizeof(dbgvardsc_entry) == 2 * sizeof(void*), "variable table entry");

extern "C++" uint32_t orvanteHeaderCxxCheck(dbgvardsc_entry* entry);

uint32_t orvanteHeaderCxxCheck(dbgvardsc_entry* entry) {
  int (*start)(int, char**) = startPLC;
  void (*walk)(void (*)(dbgvardsc_entry*)) = __for_each_variable_do;
  static_cast<void>(start);
  static_cast<void>(walk);
  return entry->type_code == UNKNOWN_CODE ? 0u : static_cast<uint32_t>(DEBUG_BUFFER_SIZE);
}
