/* include/orvante/orvante.h compiled alone as C99 (-Wall -Wextra -Werror -pedantic), with its
 * records and constants used the way a C host uses them. Compiled only; nothing runs. */
#include <orvante/orvante.h>

/* The records have the sizes the trace buffer, the retain file and the log rings rely on. */
typedef char iec_time_is_8_bytes[sizeof(IEC_TIME) == 8 ? 1 : -1];
typedef char iec_string_is_127_bytes[sizeof(IEC_STRING) == 127 ? 1 : -1];
typedef char log_message_is_20_bytes[sizeof(LOG_MESSAGE) == 20 ? 1 : -1];
typedef char type_codes_run_to_60[UNKNOWN_CODE == 60 && DT_OUT_CODE == 59 && BOOL_CODE == 15 ? 1 : -1];

uint32_t orvante_header_c99_check(dbgvardsc_entry* entry);

uint32_t orvante_header_c99_check(dbgvardsc_entry* entry) {
  int (*start)(int, char**) = startPLC;
  void* (*unpack)(dbgvardsc_entry*, void**, uint8_t*) = UnpackVar;
  (void)start;
  (void)unpack;
  return entry->type_code % 20 == STRING_CODE ? (uint32_t)sizeof(IEC_STRING) : (uint32_t)LOG_DEBUG;
}
