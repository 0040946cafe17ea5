// Retained variables: the retain file (layout, CRC-32, program hash), the start-up check,
// the save cycle and the restore at start-up.
// Threads: the restore runs on the thread that starts the runtime, before the cycle thread
// exists; a save is written into a memory image on the cycle thread inside the publishing
// step and stored on disk by the retain writer thread. No lock is taken.
#pragma once

#include <cstdint>
#include <cstdio>

#include "iec/iec_types.h"
#include "runtime/orvante_export.h"

struct dbgvardsc_entry;

// The record computed once per start (InitRetain) to write and check files.
struct retain_info_t {
  uint32_t area_size;    // S: sum of the sizes of the retained variables
  uint32_t hash_length;  // N: program-hash length in bytes
  uint8_t* hash_bytes;   // N bytes, malloc'd at start-up, freed by CleanupRetain
  uint32_t values_offset;  // 8 + N: file offset of the first retained value
  uint32_t header_crc32;   // CRC-32 of the first 8 + N bytes of a file written now
};

// File layout, little-endian: S(4) N(4) hash(N) values(S) CRC-32(4) of everything before.
ORVANTE_EXPORT retain_info_t retain_info;
// The one open retain stream: the start-up check's file until the restore has read it, or the
// memory image of the save in progress (the writer stores it on disk afterwards); null
// otherwise.
ORVANTE_EXPORT FILE* retain_buffer;
// Running CRC-32 of the save in progress.
ORVANTE_EXPORT uint32_t retain_crc;
// "retain_buffer_file" (current) and "retain_buffer_file.bak" (backup), in the process's
// current directory.
ORVANTE_EXPORT const char rb_file[];
ORVANTE_EXPORT const char rb_file_bckp[];
// Retained-area size computed by the last GetRetainSize.
ORVANTE_EXPORT uint32_t retain_size;

// ---- file and integrity (any thread that owns the retain state; see above) ----
// CRC-32 (reflected 0xEDB88320) of len bytes continued from seed; seed 0 starts a checksum.
ORVANTE_EXPORT uint32_t GenerateCRC32Sum(const void* data, uint32_t len, uint32_t seed);
// Computes retain_info from GetRetainSize and PLC_ID. Start-up thread.
ORVANTE_EXPORT void InitRetain(void);
// Frees the hash bytes of retain_info. Shutdown (controlling thread, cycle ended).
ORVANTE_EXPORT void CleanupRetain(void);
// 1 when the whole stream, read from its current position to its end, has the CRC-32
// residue 0x2144DF1C; 0 otherwise, also on a read error.
ORVANTE_EXPORT int CheckFileCRC(FILE* file);
// 1 when the file open in retain_buffer carries the program hash of retain_info.
ORVANTE_EXPORT int CheckFilehash(void);
// 1 when path may be restored (left open in retain_buffer); else 0, nothing left open.
ORVANTE_EXPORT int CheckRetainFile(const char* path);
// Start-up decision: 1 when there is nothing retained or a valid file is open for restore.
ORVANTE_EXPORT int CheckRetainBuffer(void);

// ---- save and restore cycle ----
// Passes over the variable table (debugger/retain_passes.cpp).
ORVANTE_EXPORT uint32_t GetRetainSize(void);
ORVANTE_EXPORT void GetRetainSizeIterator(dbgvardsc_entry* entry);
ORVANTE_EXPORT void RetainIterator(dbgvardsc_entry* entry);
ORVANTE_EXPORT void RemindIterator(dbgvardsc_entry* entry);
// Cycle thread: 1 when a save is due now (more than 1.0 s since the last, or stopping).
ORVANTE_EXPORT int RetainSaveNeeded(void);
// Cycle thread, start of the publishing step: opens a save when one is due.
ORVANTE_EXPORT void InValidateRetainBuffer(void);
// Cycle thread: writes count bytes of value at offset of the retained area of the open save.
ORVANTE_EXPORT void Retain(uint32_t offset, uint32_t count, void* value);
// Cycle thread, end of the publishing step: appends the CRC-32 and hands the image to the
// writer (never waits). A stream that is not the module's own image is flushed and closed.
ORVANTE_EXPORT void ValidateRetainBuffer(void);
// Start-up thread: reads count bytes at offset of the retained area of the file being
// restored into value.
ORVANTE_EXPORT void Remind(uint32_t offset, uint32_t count, void* value);

namespace retain {

// Second half of the debugger's start-up: computes the retain record, restores the retained
// values from the newest valid file, or logs that defaults are used. Start-up thread, before
// the cycle thread exists; blocks only on file reads.
void restoreRetainedValues();

// Fills retain_info for the given area size from PLC_ID (InitRetain without the table walk).
// Start-up thread.
void initRetainInfo(uint32_t area_size);

// The hash byte that the two characters hi, lo give: the value that a "%02X" scan of a text
// made of just these two characters yields (0 when it does not scan), low byte kept. Pure.
uint8_t scanHexPair(char hi, char lo);

// Where the save decision takes the time and the stop request from: the runtime's wall clock
// and ForceSaveRetainReq by default; tests install a clock they can step. Passing null for
// either restores the default. Not for use while the cycle runs.
using NowFn = void (*)(IEC_TIME* now);
using StopRequestFn = int (*)(void);
void setTimeSource(NowFn now, StopRequestFn stop_request);

// Forgets the time of the last save (as at module load), so that the next step saves.
// Tests and benchmarks, while the cycle does not run.
void resetLastSave();

// Controlling thread, in startPLC before the cycle thread exists: starts the thread that
// stores the saves on disk. False when it cannot be created (platform::lastError() tells why).
bool startSaveWriter();
// Controlling thread, in stopPLC after the cycle thread has ended: waits until the last save
// handed over (the stop's) is stored and synced, then ends the writer. Without one: nothing.
void stopSaveWriter();

// True when the current file is known to be complete: it passed the start-up check of this
// run, or this run's last save of it completed. Only then does a save turn it into the backup.
// The thread that owns the retain state (start-up, then the cycle).
bool currentFileKnownComplete();

}  // namespace retain
