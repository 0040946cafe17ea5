// Placeholder of the runtime spine: the module-wide words exist, the lifecycle is built next.
#include "runtime/plc_main.h"

char* PLC_ID = nullptr;
uint32_t __tick = 0;
IEC_TIME __CURRENT_TIME = {0, 0};
void* PLC_timer = nullptr;
void* PLC_thread = nullptr;
int32_t PLC_shutdown = 0;
PLC_TIMEB timetmp = {};
