/* orvante.h: the C ABI of liborvante.so, the Orvante PLC runtime module.
 *
 * Every function and data object the library exports by name is declared here with its exact C
 * type, and nothing else is exported. A host loads the library (usually with dlopen, by its
 * soname liborvante.so.1), stores PLC_ID, calls startPLC on its controlling thread, watches and
 * forces variables from its own threads, and calls stopPLC. Each name carries one line: which
 * thread calls it, whether it blocks, and what it returns.
 *
 * Threads named below: "controlling" is the host thread that starts and stops the runtime;
 * "cycle" is the runtime's own cycle thread (every 20 ms); "host" is any host thread; "any" is
 * every thread. The names marked "internal hook" are called by the runtime itself and exported
 * only so that hosts and tools can find them; a host does not call them while the runtime runs.
 *
 * C99 and C++. No allocation or system header beyond <stddef.h>, <stdint.h> and <stdio.h>.
 */
#ifndef ORVANTE_ORVANTE_H
#define ORVANTE_ORVANTE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "orvante/debug_wait.h"
#include "orvante/retain_files.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ORVANTE_RECORDS_PROVIDED: the includer already has the records and constants below (the
 * library's own build, which compares its definitions with these ones).
 * ORVANTE_RECORDS_ONLY: only the records and constants, no declarations. */
#ifndef ORVANTE_RECORDS_PROVIDED

/* ---- shared records ------------------------------------------------------------------- */

/* Seconds and nanoseconds: the storage of TIME, DATE, TOD and DT values. */
typedef struct IEC_TIME {
  int32_t tv_sec;
  int32_t tv_nsec;
} IEC_TIME;

/* A STRING value: length 0..126 and a 126-byte body, no terminator (127 bytes in all). */
typedef struct IEC_STRING {
  uint8_t len;
  char body[126];
} IEC_STRING;

/* The trailer that follows each log message body in its level's ring, and whose fields
 * GetLogMessage hands out: number within the level, body length, cycle number and wall-clock
 * time of the append. Little-endian, no padding. */
typedef struct LOG_MESSAGE {
  uint32_t number;
  uint32_t length;
  uint32_t tick;
  int32_t tv_sec;
  int32_t tv_nsec;
} LOG_MESSAGE;

/* One entry of the variable table: the address of the variable's value cell and its type code
 * (kind * 20 + elementary index, see the codes below). */
typedef struct dbgvardsc_entry {
  void* cell;
  uint32_t type_code;
} dbgvardsc_entry;

/* Scratch record of one wall-clock reading (seconds, milliseconds, zone, DST flag). */
typedef struct PLC_TIMEB {
  int32_t time;
  uint16_t millitm;
  int16_t timezone;
  int16_t dstflag;
} PLC_TIMEB;

/* What the retain file of this start is checked and written with. */
typedef struct retain_info_t {
  uint32_t area_size;     /* sum of the sizes of the retained variables */
  uint32_t hash_length;   /* program-hash length in bytes */
  uint8_t* hash_bytes;    /* the program hash, owned by the library */
  uint32_t values_offset; /* file offset of the first retained value (8 + hash_length) */
  uint32_t header_crc32;  /* CRC-32 of the first values_offset bytes of a file written now */
} retain_info_t;

/* Opaque to hosts: the instance records of the program and its library blocks, and the lock of
 * the 64-bit compare-exchange. Hosts reach the program's variables through the variable table. */
struct ORVANTE;
struct LOGGER;
struct PYTHON_EVAL; /* also the record of PYTHON_POLL */
struct PYTHON_GEAR;
struct PLATFORM_CRITICAL_SECTION;

/* ---- constants -------------------------------------------------------------------------- */

/* Log levels. */
enum {
  LOG_CRITICAL = 0,
  LOG_WARNING = 1,
  LOG_INFO = 2,
  LOG_DEBUG = 3
};

/* Flag bits of a value cell, as UnpackVar reports them. */
enum {
  DEBUG_FLAG = 0x01,  /* traced */
  FORCE_FLAG = 0x02,  /* forced */
  RETAIN_FLAG = 0x04, /* retained */
  OUTPUT_FLAG = 0x08  /* an output cell (added by UnpackVar only) */
};

/* Type codes: elementary index + 20 * kind (0 plain cell, 1 pointer cell, 2 output cell). */
enum {
  DINT_CODE = 0, LINT_CODE, SINT_CODE, INT_CODE, UDINT_CODE, ULINT_CODE, USINT_CODE, UINT_CODE,
  REAL_CODE, LREAL_CODE, TIME_CODE, BYTE_CODE, WORD_CODE, DWORD_CODE, LWORD_CODE, BOOL_CODE,
  STRING_CODE, DATE_CODE, TOD_CODE, DT_CODE,
  DINT_PTR_CODE = 20, LINT_PTR_CODE, SINT_PTR_CODE, INT_PTR_CODE, UDINT_PTR_CODE, ULINT_PTR_CODE,
  USINT_PTR_CODE, UINT_PTR_CODE, REAL_PTR_CODE, LREAL_PTR_CODE, TIME_PTR_CODE, BYTE_PTR_CODE,
  WORD_PTR_CODE, DWORD_PTR_CODE, LWORD_PTR_CODE, BOOL_PTR_CODE, STRING_PTR_CODE, DATE_PTR_CODE,
  TOD_PTR_CODE, DT_PTR_CODE,
  DINT_OUT_CODE = 40, LINT_OUT_CODE, SINT_OUT_CODE, INT_OUT_CODE, UDINT_OUT_CODE, ULINT_OUT_CODE,
  USINT_OUT_CODE, UINT_OUT_CODE, REAL_OUT_CODE, LREAL_OUT_CODE, TIME_OUT_CODE, BYTE_OUT_CODE,
  WORD_OUT_CODE, DWORD_OUT_CODE, LWORD_OUT_CODE, BOOL_OUT_CODE, STRING_OUT_CODE, DATE_OUT_CODE,
  TOD_OUT_CODE, DT_OUT_CODE,
  UNKNOWN_CODE = 60 /* an entry every operation skips */
};

/* Sizes: the program's variables, the trace buffer (sum of all entry sizes), a log ring, the
 * largest log message body. */
enum {
  DEBUG_VARIABLE_COUNT = 294,
  DEBUG_BUFFER_SIZE = 535,
  LOG_RING_SIZE = 16384,
  LOG_MAX_MESSAGE = 16363
};

#endif /* ORVANTE_RECORDS_PROVIDED */

#ifndef ORVANTE_RECORDS_ONLY

/* Every exported name is declared with ORVANTE_API. Each function is followed by its pointer
 * type, orvante_<name>_fn, for a host that finds it with dlsym: a changed signature then fails
 * to compile in the host as well.
 * ORVANTE_NAMES_AS_TYPES: for a C++ host that also sees the program's own records and includes
 * this header inside a namespace of its own, to have the pointer types only: each declaration
 * then names a type instead of the object, so no name is declared twice with two linkages. */
#ifdef ORVANTE_NAMES_AS_TYPES
#define ORVANTE_API typedef
#else
#define ORVANTE_API extern
#endif

/* ---- lifecycle and cycle ---------------------------------------------------------------- */

/* Controlling thread; blocks for the start-up. Starts the cycle. 0 = running, 1 = failed. */
ORVANTE_API int startPLC(int argc, char** argv);
typedef int (*orvante_startPLC_fn)(int argc, char** argv);
/* Controlling thread; blocks until the final cycle (with its retain save) ran. Returns nothing. */
ORVANTE_API void stopPLC(void);
typedef void (*orvante_stopPLC_fn)(void);
/* Internal hook (startPLC): the start-up chain. 0 = success. */
ORVANTE_API int __init(int argc, char** argv);
typedef int (*orvante___init_fn)(int argc, char** argv);
/* Internal hook (stopPLC): the shutdown chain. Returns nothing. */
ORVANTE_API void __cleanup(void);
typedef void (*orvante___cleanup_fn)(void);
/* Internal hook: the cycle thread's body; blocks until the stop. Returns 0. */
ORVANTE_API uint32_t PlcLoop(void* unused);
typedef uint32_t (*orvante_PlcLoop_fn)(void* unused);
/* Internal hook, cycle: stamps the cycle time and runs one cycle. Never blocks. */
ORVANTE_API void PLC_timer_notify(void);
typedef void (*orvante_PLC_timer_notify_fn)(void);
/* Internal hook, cycle: advances __tick and runs the program and the publishing steps. */
ORVANTE_API void __run(void);
typedef void (*orvante___run_fn)(void);
/* Any thread; never blocks. Stores the wall clock (millisecond resolution) into *now. */
ORVANTE_API void PLC_GetTime(IEC_TIME* now);
typedef void (*orvante_PLC_GetTime_fn)(IEC_TIME* now);
/* Any thread; never blocks. Re-arms the cycle timer: first expiry after next ns, then every
 * period ns. Returns nothing. */
ORVANTE_API void PLC_SetTimer(int64_t next, uint64_t period);
typedef void (*orvante_PLC_SetTimer_fn)(int64_t next, uint64_t period);
/* Any thread; never blocks. 1 in the final cycle and after it, else 0. */
ORVANTE_API int ForceSaveRetainReq(void);
typedef int (*orvante_ForceSaveRetainReq_fn)(void);

/* Host, before startPLC: the program's identity as hexadecimal text; must stay valid. */
ORVANTE_API char* PLC_ID;
/* Any thread reads (written by the cycle only): the cycle number, 1 in the first cycle. */
ORVANTE_API uint32_t __tick;
/* Written by the cycle only: the wall-clock time taken at the start of the current cycle. */
ORVANTE_API IEC_TIME __CURRENT_TIME;
/* Opaque platform handles of the cycle timer and the cycle thread. */
ORVANTE_API void* PLC_timer;
ORVANTE_API void* PLC_thread;
/* Written by the cycle: 1 from the stop request on, else 0. */
ORVANTE_API int32_t PLC_shutdown;
/* Written by PLC_GetTime: its last wall-clock reading. */
ORVANTE_API PLC_TIMEB timetmp;

/* ---- gates and atomics ------------------------------------------------------------------ */

/* Cycle; never blocks. 1 = holds the debug section (tracing on), 0 = not entered. */
ORVANTE_API int TryEnterDebugSection(void);
typedef int (*orvante_TryEnterDebugSection_fn)(void);
/* Cycle; never blocks. Releases the debug section: non-zero when released. */
ORVANTE_API int LeaveDebugSection(void);
typedef int (*orvante_LeaveDebugSection_fn)(void);
/* Cycle and the stopping thread; never blocks. Signals a trace buffer: non-zero when released. */
ORVANTE_API int InitiateDebugTransfer(void);
typedef int (*orvante_InitiateDebugTransfer_fn)(void);
/* Host; blocks without limit. Stores the cycle number; 0 = a buffer is ready, 1 = stopped. */
ORVANTE_API int WaitDebugData(uint32_t* out_tick);
typedef int (*orvante_WaitDebugData_fn)(uint32_t* out_tick);
/* Host; blocks until the cycle is out of the debug section. disable 0: tracing on, section kept
 * until resumeDebug; else tracing off. Returns 0. */
ORVANTE_API int suspendDebug(int disable);
typedef int (*orvante_suspendDebug_fn)(int disable);
/* Host; never blocks. Tracing on, section released: non-zero when released. */
ORVANTE_API int resumeDebug(void);
typedef int (*orvante_resumeDebug_fn)(void);
/* Cycle; never blocks. 1 = the Python lock is taken, 0 = not. */
ORVANTE_API int TryLockPython(void);
typedef int (*orvante_TryLockPython_fn)(void);
/* Host Python thread; blocks without limit. 0 = lock taken, other = stopped. */
ORVANTE_API int LockPython(void);
typedef int (*orvante_LockPython_fn)(void);
/* Cycle and host Python thread; never blocks. Non-zero when released. */
ORVANTE_API int UnLockPython(void);
typedef int (*orvante_UnLockPython_fn)(void);
/* Host Python thread; blocks without limit. 0 = woken, other = stopped. */
ORVANTE_API int WaitPythonCommands(void);
typedef int (*orvante_WaitPythonCommands_fn)(void);
/* Cycle and the stopping thread; never blocks. Wakes the Python thread: non-zero when released. */
ORVANTE_API int UnBlockPythonCommands(void);
typedef int (*orvante_UnBlockPythonCommands_fn)(void);
/* Any thread; lock-free. Stores exchange when *target == compared; returns the old value. */
ORVANTE_API int32_t AtomicCompareExchange(int32_t* target, int32_t compared, int32_t exchange);
typedef int32_t (*orvante_AtomicCompareExchange_fn)(int32_t* target, int32_t compared, int32_t exchange);
/* Any thread; lock-free here. The same on 64 bits; returns the old value. */
ORVANTE_API int64_t AtomicCompareExchange64(int64_t* target, int64_t compared, int64_t exchange);
typedef int64_t (*orvante_AtomicCompareExchange64_fn)(int64_t* target, int64_t compared, int64_t exchange);

/* Written by the gates: non-zero while tracing is on. */
ORVANTE_API uint8_t __DEBUG;
/* Opaque handles of the four gates, created by startPLC and closed by stopPLC. */
ORVANTE_API void* debug_sem;
ORVANTE_API void* debug_wait_sem;
ORVANTE_API void* python_sem;
ORVANTE_API void* python_wait_sem;
/* The lock of the 64-bit compare-exchange on ports without the native instruction. */
ORVANTE_API struct PLATFORM_CRITICAL_SECTION Atomic64CS;

/* ---- log rings -------------------------------------------------------------------------- */

/* Any thread; never blocks. Appends size bytes to the ring of level: 1 = appended, 0 = not. */
ORVANTE_API int LogMessage(uint32_t level, const char* buf, uint32_t size);
typedef int (*orvante_LogMessage_fn)(uint32_t level, const char* buf, uint32_t size);
/* Any thread; never blocks. The number of messages of level since load or reset. */
ORVANTE_API uint32_t GetLogCount(uint32_t level);
typedef uint32_t (*orvante_GetLogCount_fn)(uint32_t level);
/* Any thread; lock-free. Copies message msg_id (up to max_size bytes) and its stamp; returns its
 * full length, 0 when it is not (or no longer) in the ring. */
ORVANTE_API uint32_t GetLogMessage(uint32_t level, uint32_t msg_id, char* buf, uint32_t max_size,
                                   uint32_t* out_tick, uint32_t* out_sec, uint32_t* out_nsec);
typedef uint32_t (*orvante_GetLogMessage_fn)(uint32_t level, uint32_t msg_id, char* buf, uint32_t max_size,
                                   uint32_t* out_tick, uint32_t* out_sec, uint32_t* out_nsec);
/* Host; never blocks. Every level's count back to 0. Returns nothing. */
ORVANTE_API void ResetLogCount(void);
typedef void (*orvante_ResetLogCount_fn)(void);

/* ---- tick alignment --------------------------------------------------------------------- */

/* Host, at each outside event; never blocks. Re-arms the cycle to that phase (percent). */
ORVANTE_API void align_tick(int phase_percent);
typedef void (*orvante_align_tick_fn)(int phase_percent);

/* ---- configuration, resource and program ------------------------------------------------ */

/* Internal hook (start-up): initialises the resource and the program instance. */
ORVANTE_API void config_init__(void);
typedef void (*orvante_config_init___fn)(void);
/* Internal hook, cycle (or a host driving its own clock): one scan for cycle tick. */
ORVANTE_API void config_run__(uint32_t tick);
typedef void (*orvante_config_run___fn)(uint32_t tick);
/* Internal hooks of the resource: initialise it, run its task for cycle tick. */
ORVANTE_API void RES0_init__(void);
typedef void (*orvante_RES0_init___fn)(void);
ORVANTE_API void RES0_run__(uint32_t tick);
typedef void (*orvante_RES0_run___fn)(uint32_t tick);
/* Host before startPLC (else read-only): the cycle period in ns (20 000 000). */
ORVANTE_API uint64_t common_ticktime__;
/* Host before startPLC (else read-only): the tick modulus of the configuration. */
ORVANTE_API uint32_t greatest_tick_count__;
/* Written by the cycle: TRUE (1) when the task runs in the current cycle. */
ORVANTE_API uint8_t TASK0;
/* The program instance; its variables are reached through the variable table. */
ORVANTE_API struct ORVANTE RES0__INSTANCE0;
/* Internal hooks of the program: initialise an instance (retain: mark retained), one scan. */
ORVANTE_API void ORVANTE_init__(struct ORVANTE* data__, uint8_t retain);
typedef void (*orvante_ORVANTE_init___fn)(struct ORVANTE* data__, uint8_t retain);
ORVANTE_API void ORVANTE_body__(struct ORVANTE* data__);
typedef void (*orvante_ORVANTE_body___fn)(struct ORVANTE* data__);
/* Internal hooks of the library blocks: initialise an instance, one execution (cycle). */
ORVANTE_API void LOGGER_init__(struct LOGGER* data__, uint8_t retain);
typedef void (*orvante_LOGGER_init___fn)(struct LOGGER* data__, uint8_t retain);
ORVANTE_API void LOGGER_body__(struct LOGGER* data__);
typedef void (*orvante_LOGGER_body___fn)(struct LOGGER* data__);
ORVANTE_API void PYTHON_EVAL_init__(struct PYTHON_EVAL* data__, uint8_t retain);
typedef void (*orvante_PYTHON_EVAL_init___fn)(struct PYTHON_EVAL* data__, uint8_t retain);
ORVANTE_API void PYTHON_EVAL_body__(struct PYTHON_EVAL* data__);
typedef void (*orvante_PYTHON_EVAL_body___fn)(struct PYTHON_EVAL* data__);
ORVANTE_API void PYTHON_POLL_init__(struct PYTHON_EVAL* data__, uint8_t retain);
typedef void (*orvante_PYTHON_POLL_init___fn)(struct PYTHON_EVAL* data__, uint8_t retain);
ORVANTE_API void PYTHON_POLL_body__(struct PYTHON_EVAL* data__);
typedef void (*orvante_PYTHON_POLL_body___fn)(struct PYTHON_EVAL* data__);
ORVANTE_API void PYTHON_GEAR_init__(struct PYTHON_GEAR* data__, uint8_t retain);
typedef void (*orvante_PYTHON_GEAR_init___fn)(struct PYTHON_GEAR* data__, uint8_t retain);
ORVANTE_API void PYTHON_GEAR_body__(struct PYTHON_GEAR* data__);
typedef void (*orvante_PYTHON_GEAR_body___fn)(struct PYTHON_GEAR* data__);

/* ---- variable table, tracing and forcing ------------------------------------------------ */

/* Any thread; never blocks. Calls fn for every entry of the table, index 0 first. */
ORVANTE_API void __for_each_variable_do(void (*fn)(dbgvardsc_entry*));
typedef void (*orvante___for_each_variable_do_fn)(void (*fn)(dbgvardsc_entry*));
/* Any thread; never blocks. Decodes an entry: flags into *flags_out, the variable's storage into
 * *real_out; returns the address of the value the debugger reports. */
ORVANTE_API void* UnpackVar(dbgvardsc_entry* entry, void** real_out, uint8_t* flags_out);
typedef void* (*orvante_UnpackVar_fn)(dbgvardsc_entry* entry, void** real_out, uint8_t* flags_out);
/* Internal hook (start-up): empties the trace buffer and restores the retained values. */
ORVANTE_API void __init_debug(void);
typedef void (*orvante___init_debug_fn)(void);
/* Internal hook, cycle: the trace pass and the retain save. Never blocks. */
ORVANTE_API void __publish_debug(void);
typedef void (*orvante___publish_debug_fn)(void);
/* Internal hook (stop): wakes a host in GetDebugData with an empty buffer. */
ORVANTE_API void __cleanup_debug(void);
typedef void (*orvante___cleanup_debug_fn)(void);
/* Internal hook: does nothing. */
ORVANTE_API void __retrieve_debug(void);
typedef void (*orvante___retrieve_debug_fn)(void);
/* Internal hook, cycle: one entry's step of a trace pass. */
ORVANTE_API void DebugIterator(dbgvardsc_entry* entry);
typedef void (*orvante_DebugIterator_fn)(dbgvardsc_entry* entry);
/* Host debug thread; blocks until a buffer is published or the runtime stops. Stores the cycle
 * number; 0 = *size bytes at *buffer (give back with FreeDebugData), 1 = stopped. Buffers are
 * published only while tracing is on, and tracing starts only at resumeDebug: after startPLC and
 * RegisterDebugVariable alone this waits until stopPLC (examples/minimal-host calls
 * suspendDebug(0), RegisterDebugVariable..., resumeDebug, then GetDebugData). It watches for a
 * buffer for ORVANTE_PUBLICATION_WATCH_NS before it sleeps (orvante/debug_wait.h). */
ORVANTE_API int GetDebugData(uint32_t* tick, uint32_t* size, void** buffer);
typedef int (*orvante_GetDebugData_fn)(uint32_t* tick, uint32_t* size, void** buffer);
/* Host; never blocks. Gives the buffer back: 1 = released, 0 = none was held. */
ORVANTE_API int FreeDebugData(void);
typedef int (*orvante_FreeDebugData_fn)(void);
/* Host; never blocks. Traces variable index and, when force is not null, forces it to the value
 * at force. Returns nothing. The registration does not start tracing: no buffer comes to
 * GetDebugData until resumeDebug (call it after the registrations, as examples/minimal-host does). */
ORVANTE_API void RegisterDebugVariable(uint32_t index, void* force);
typedef void (*orvante_RegisterDebugVariable_fn)(uint32_t index, void* force);
/* Host; never blocks. Withdraws every registration and force. Returns nothing. */
ORVANTE_API void ResetDebugVariables(void);
typedef void (*orvante_ResetDebugVariables_fn)(void);
/* Any thread; never blocks. Clears one entry's traced and forced flags. */
ORVANTE_API void ResetDebugVariablesIterator(dbgvardsc_entry* entry);
typedef void (*orvante_ResetDebugVariablesIterator_fn)(dbgvardsc_entry* entry);
/* The trace buffer: one record per traced variable in index order, read in place by the host
 * between GetDebugData and FreeDebugData. */
ORVANTE_API uint8_t debug_buffer[DEBUG_BUFFER_SIZE];

/* ---- retained variables ----------------------------------------------------------------- */

/* Any thread; pure. CRC-32 of len bytes continued from seed (0 starts a sum). */
ORVANTE_API uint32_t GenerateCRC32Sum(const void* data, uint32_t len, uint32_t seed);
typedef uint32_t (*orvante_GenerateCRC32Sum_fn)(const void* data, uint32_t len, uint32_t seed);
/* Internal hook (start-up): computes retain_info from the variables and PLC_ID. */
ORVANTE_API void InitRetain(void);
typedef void (*orvante_InitRetain_fn)(void);
/* Internal hook (stop): releases the program hash. */
ORVANTE_API void CleanupRetain(void);
typedef void (*orvante_CleanupRetain_fn)(void);
/* Any thread; blocks on file reads. 1 = the stream's CRC-32 holds, 0 = not. */
ORVANTE_API int CheckFileCRC(FILE* file);
typedef int (*orvante_CheckFileCRC_fn)(FILE* file);
/* Internal hook (start-up): 1 = the open retain file carries this program's hash. */
ORVANTE_API int CheckFilehash(void);
typedef int (*orvante_CheckFilehash_fn)(void);
/* Internal hook (start-up); reads the file. 1 = path may be restored (left open), 0 = not. */
ORVANTE_API int CheckRetainFile(const char* path);
typedef int (*orvante_CheckRetainFile_fn)(const char* path);
/* Internal hook (start-up); reads files. 1 = a retain file may be restored, 0 = defaults. */
ORVANTE_API int CheckRetainBuffer(void);
typedef int (*orvante_CheckRetainBuffer_fn)(void);
/* Internal hook: computes the retained area's size into retain_size and returns it. */
ORVANTE_API uint32_t GetRetainSize(void);
typedef uint32_t (*orvante_GetRetainSize_fn)(void);
/* Internal hooks: one entry's step of the size, save and restore walks. */
ORVANTE_API void GetRetainSizeIterator(dbgvardsc_entry* entry);
typedef void (*orvante_GetRetainSizeIterator_fn)(dbgvardsc_entry* entry);
ORVANTE_API void RetainIterator(dbgvardsc_entry* entry);
typedef void (*orvante_RetainIterator_fn)(dbgvardsc_entry* entry);
ORVANTE_API void RemindIterator(dbgvardsc_entry* entry);
typedef void (*orvante_RemindIterator_fn)(dbgvardsc_entry* entry);
/* Internal hook, cycle: 1 = a save is due in this cycle, 0 = not. */
ORVANTE_API int RetainSaveNeeded(void);
typedef int (*orvante_RetainSaveNeeded_fn)(void);
/* Internal hooks, cycle: open a save, write count bytes at offset, close and check it. */
ORVANTE_API void InValidateRetainBuffer(void);
typedef void (*orvante_InValidateRetainBuffer_fn)(void);
ORVANTE_API void Retain(uint32_t offset, uint32_t count, void* value);
typedef void (*orvante_Retain_fn)(uint32_t offset, uint32_t count, void* value);
ORVANTE_API void ValidateRetainBuffer(void);
typedef void (*orvante_ValidateRetainBuffer_fn)(void);
/* Internal hook (start-up): reads count bytes at offset of the retain file into value. */
ORVANTE_API void Remind(uint32_t offset, uint32_t count, void* value);
typedef void (*orvante_Remind_fn)(uint32_t offset, uint32_t count, void* value);

/* The record of this start's retain file layout. */
ORVANTE_API retain_info_t retain_info;
/* The retain file open for the start-up check or the save in progress, else null. */
ORVANTE_API FILE* retain_buffer;
/* Running CRC-32 of the save in progress. */
ORVANTE_API uint32_t retain_crc;
/* "retain_buffer_file" and "retain_buffer_file.bak", in the process's current directory. */
ORVANTE_API const char rb_file[];
ORVANTE_API const char rb_file_bckp[];
/* The retained area's size in bytes, from the last GetRetainSize. */
ORVANTE_API uint32_t retain_size;

/* ---- Python bridge ---------------------------------------------------------------------- */

/* Internal hook (start-up): clears the exchange. 0 = success. */
ORVANTE_API int __init_py_ext(int argc, char** argv);
typedef int (*orvante___init_py_ext_fn)(int argc, char** argv);
/* Internal hooks, cycle: try the Python lock; wake the Python thread and release the lock. */
ORVANTE_API void __retrieve_py_ext(void);
typedef void (*orvante___retrieve_py_ext_fn)(void);
ORVANTE_API void __publish_py_ext(void);
typedef void (*orvante___publish_py_ext_fn)(void);
/* Internal hook (stop): wakes the Python thread with the shutdown mark. */
ORVANTE_API void __cleanup_py_ext(void);
typedef void (*orvante___cleanup_py_ext_fn)(void);
/* Internal hook, cycle: one step of a PYTHON_EVAL (poll 0) or PYTHON_POLL (poll 1) request. */
ORVANTE_API void __PythonEvalFB(int poll, struct PYTHON_EVAL* data__);
typedef void (*orvante___PythonEvalFB_fn)(int poll, struct PYTHON_EVAL* data__);
/* Host Python thread; blocks until a request comes. Hands in the reply to the previous request
 * (null at first) and returns the next source text with its block in *identity; returns null
 * when the runtime stops. */
ORVANTE_API char* PythonIterator(char* reply, void** identity);
typedef char* (*orvante_PythonIterator_fn)(char* reply, void** identity);

#endif /* ORVANTE_RECORDS_ONLY */

#ifdef __cplusplus
}
#endif

#endif /* ORVANTE_ORVANTE_H */
