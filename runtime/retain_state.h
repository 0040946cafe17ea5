// State and functions shared by the parts of the retain unit (file checks, the cycle's save
// image, the writer, the durable store); private to runtime/retain_*.cpp.
// Threads: written at start-up before the cycle and the writer exist; then each piece by the
// one thread named next to it.
#pragma once

#include <cstdint>
#include <cstdio>

namespace retain {

// The current file is complete and durable as far as this run knows: it passed the start-up
// check (and was synced then), or the last save of this run completed. Only such a file is
// ever turned into the backup. The thread that writes saves (the writer, or whoever saves
// when no writer runs).
extern bool current_known_complete;

// Bytes of retained values that the file being restored really holds (its recorded area,
// bounded by the bytes before its checksum); Remind reads nothing beyond.
extern uint32_t restore_limit;

// Gives the stream the unit's static buffer, so that reading a retain file allocates no
// stream buffer. Call right after opening; valid because at most one retain file is open.
void useStaticBuffer(FILE* file);

// The CRC-32 of GenerateCRC32Sum (same polynomial, same continuation, same result) through a
// 16-entry table of one cache line: for the save's values, which the cycle checksums once a
// second with its caches cold, where the byte table's lines would each be a miss. Any thread.
uint32_t continueCrc32(const void* data, uint32_t len, uint32_t seed);

// ---- the save image (runtime/retain_writer.cpp) ----
// Sets up, for images of up to `capacity` bytes, the cycle's save image (and the memory stream
// over it that stands for the open save in retain_buffer) and the three slots of the hand-off. Start-up thread (no cycle, no writer).
// False when out of memory: saves are then skipped.
bool prepareSaveImages(uint32_t capacity);
// Releases them. Shutdown, after the writer has ended.
void releaseSaveImages();
// The memory stream over the cycle's save image, or null: retain_buffer holds it while a save
// is open. The cycle writes the image's bytes in place, not through the stream.
FILE* saveImageStream();
// The bytes of the cycle's save image, and its capacity. Cycle thread, while a save is open.
uint8_t* saveImageBytes();
uint32_t saveImageCapacity();
// Cycle thread: hands the first `length` bytes of the save image to the writer, replacing a
// snapshot the writer has not taken yet; `at_stop` marks the stop's save. Never blocks.
// Without a running writer the image is written on the calling thread before this returns.
void handOffSaveImage(uint32_t length, bool at_stop);

// ---- the durable store (runtime/retain_store.cpp) ----
// Writes one complete retain file (header, values, checksum) so that a power cut at any point
// leaves the last complete save or this one restorable. Blocks on the file system. A failure
// of the stop's save (`at_stop`) is always told. The writer thread, or the thread that saves
// when no writer runs.
void storeSave(const uint8_t* image, uint32_t length, bool at_stop);
// Start-up thread: the file that passed the start-up check (open in `stream`) and its name are
// made durable before any save may turn it into the backup.
void makeRestoredFileDurable(FILE* stream);
// Start-up thread: every failure is new again for this start's reports.
void forgetSaveReports();
// Start-up thread: chooses, for this start, whether saves sync (see the README's
// ORVANTE_RETAIN_NO_SYNC) and reports an option that cannot be honoured; reads the crash
// tests' ORVANTE_RETAIN_TEST_HOLD (docs/reliability.md).
void chooseSyncing();

}  // namespace retain
