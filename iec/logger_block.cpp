// The LOGGER block's two operations. The body runs on the cycle thread; forcing from host
// threads may change any cell meanwhile, so every cell is read once through the race-free
// accessors and TEXT is copied out before its characters go to the rings.
#include "iec/logger_block.h"

void LOGGER_init__(LOGGER* data__, BOOL retain) {
  const bool r = retain != IEC_FALSE;
  iec::initCell(data__->EN, IEC_TRUE, r);
  iec::initCell(data__->ENO, IEC_TRUE, r);
  iec::initCell(data__->POST, IEC_FALSE, r);
  iec::initCell(data__->TEXT, IEC_STRING{}, r);
  iec::initCell(data__->SEVERITY, LOG_INFO, r);
  iec::initCell(data__->POST_PREV, IEC_FALSE, r);
}

void LOGGER_body__(LOGGER* data__) {
  if (!IEC_GET(data__->EN)) {
    IEC_SET(data__->ENO, IEC_FALSE);
    return;
  }
  IEC_SET(data__->ENO, IEC_TRUE);

  const BOOL post = IEC_GET(data__->POST);
  if (post && !IEC_GET(data__->POST_PREV)) {
    const int32_t severity = IEC_GET(data__->SEVERITY);
    // The whole 32-bit value is checked: the rings would only look at its low 8 bits, and
    // a forced 257 must not turn into LOG_WARNING.
    if (severity < LOG_CRITICAL || severity > LOG_DEBUG) {
      IEC_SET(data__->ENO, IEC_FALSE);
    } else {
      const IEC_STRING& text = data__->TEXT.value;
      uint32_t len = iec::load(text.len);
      if (len > STRING_CAPACITY) len = STRING_CAPACITY;
      char chars[STRING_CAPACITY];
      for (uint32_t i = 0; i < len; ++i) chars[i] = iec::load(text.body[i]);
      LogMessage(static_cast<uint32_t>(severity), chars, len);
    }
  }
  // A forced POST may hold any non-zero byte; POST_PREV stores TRUE as 1.
  IEC_SET(data__->POST_PREV, post != IEC_FALSE ? IEC_TRUE : IEC_FALSE);
}
