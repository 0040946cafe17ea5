// Trace publishing and forcing: the runtime's debugger hooks (start-up, per-cycle publishing,
// shutdown), the trace buffer hand-over to the host, and registration/forcing by debug index.
// Threads: __init_debug/__cleanup_debug on the host's controlling thread, __publish_debug and
// DebugIterator on the cycle thread, everything else on any host thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "debugger/variable_table.h"
#include "runtime/orvante_export.h"

// ---- trace buffer ------------------------------------------------------------------------
//
// Hand-over of debug_buffer between the cycle and the host, by buffer_state:
//   RELEASED (0) -> PUBLISHED (1): the cycle's compare-exchange in __publish_debug, before it
//     refills the buffer. It pairs with the host's 1 -> 0 in FreeDebugData, so every host read
//     of the previous contents happens before the refill.
//   PUBLISHED (1) -> RELEASED (0): the host's FreeDebugData, once it is done reading.
// Between the claim and InitiateDebugTransfer only the cycle writes the buffer and the cursor;
// the data-ready gate then orders those writes before the host's reads in GetDebugData.
constexpr int32_t TRACE_BUFFER_RELEASED = 0;
constexpr int32_t TRACE_BUFFER_PUBLISHED = 1;

// The published data: one record per traced entry in debug-index order, no header.
ORVANTE_EXPORT uint8_t debug_buffer[DEBUG_BUFFER_SIZE];

// Running offset into the retained-value area of the current pass. Touched only by the cycle
// thread (publishing step) and by the starting thread before the cycle exists (restore); the
// retain passes advance it as they write or read each retained value.
ORVANTE_INTERNAL uint32_t retain_offset;

// ---- hooks the runtime calls ---------------------------------------------------------------

// Start-up (controlling thread, before the cycle thread exists): empties and releases the
// trace buffer, then restores the retained values.
ORVANTE_EXPORT void __init_debug(void);
// Once per cycle on the cycle thread, after the program: one walk over the table that traces
// (when the debug section is entered and the buffer is free) and carries the retain save.
// Never blocks.
ORVANTE_EXPORT void __publish_debug(void);
// Shutdown (stopping thread, after the cycle thread ended): wakes a host waiting in
// GetDebugData with an empty buffer, then releases the retain data.
ORVANTE_EXPORT void __cleanup_debug(void);
// Start-of-cycle hook: does nothing; the cycle does not call it.
ORVANTE_EXPORT void __retrieve_debug(void);
// Per-variable step of a trace pass (cycle thread, inside the debug section, buffer claimed).
ORVANTE_EXPORT void DebugIterator(dbgvardsc_entry* entry);

// ---- host side ------------------------------------------------------------------------------

// Blocks until a buffer is published (or the runtime stops). Stores the cycle number in *tick
// always; on success stores the size and start of the data and returns 0; returns 1 when the
// wait failed (gates closed), *size and *buffer untouched. The host reads the data in place
// and gives it back with FreeDebugData.
ORVANTE_EXPORT int GetDebugData(uint32_t* tick, uint32_t* size, void** buffer);
// Gives the buffer back: returns 1 when a published buffer was released, 0 when none was held.
// Any host thread; never blocks.
ORVANTE_EXPORT int FreeDebugData(void);

// Registers variable `index` for tracing and, when force is non-null, forces it to the value at
// force (the type's size in bytes, copied as is). Indices above 293 and unknown codes are
// ignored. The value is in the cell when the call returns, except for a split cell (see
// forcing.cpp) while a cycle can run: that reaches its cell at the start of the next cycle.
// Any host thread; takes no lock; never waits for the cycle.
ORVANTE_EXPORT void RegisterDebugVariable(uint32_t index, void* force);
// Withdraws every registration and force (values are left as they are). Any host thread; takes
// no lock; never blocks.
ORVANTE_EXPORT void ResetDebugVariables(void);
// Per-variable step of the reset: clears DEBUG_FLAG and FORCE_FLAG, keeps every other bit.
// Any thread; one atomic and on the flag byte.
ORVANTE_EXPORT void ResetDebugVariablesIterator(dbgvardsc_entry* entry);

namespace debugger {

// Next free byte of debug_buffer. Written by the cycle (trace pass) and by the start-up and
// shutdown hooks, read by the host in GetDebugData. The gates order a well-behaved host's read
// after the pass; the atomic keeps the one unordered pair (the shutdown hook resetting it while
// a host that woke for the last cycle reads it) free of a data race.
extern std::atomic<uint8_t*> buffer_cursor;

// Registration and force of one entry (the part of RegisterDebugVariable after the index
// lookup), usable on any table. Any host thread; never blocks.
void registerEntry(const dbgvardsc_entry& entry, const void* force);

// The two walks of a publishing step over a table, cycle thread. tracePass runs DebugIterator's
// step for every entry (writing at buffer_cursor and advancing it); retainPass runs
// RetainIterator's. Both skip UNKNOWN_CODE entries and advance retain_offset. Same results as
// forEachEntry with the iterator, without a call per entry.
void tracePass(const dbgvardsc_entry* table, uint32_t count);
void retainPass(const dbgvardsc_entry* table, uint32_t count);
// Re-applies, once, the value of every plain-cell force of the program's table made since the
// last call that the host wrote into its cell at once, to the cells that are still forced: a
// guarded write of the program that tested the flag just before the force may have stored its
// own value after the forced one. Cycle thread, publishing step, after the scan. Never blocks.
void reapplyFreshForces();
// Copies the saved value of every force of a split cell (a TIME-like cell of the program on a
// 4-byte boundary, see forcing.cpp) made while a cycle could run and not yet applied, to the
// cells that are still forced. Cycle thread, start of a cycle before the scan (see
// applyForcesBeforeScan); never blocks. savedForcesPending: whether there is any (a hint).
void applySavedForces();
bool savedForcesPending();
// The start of a cycle: applySavedForces, unless a host holds the debug section (its forces
// then land together in the first cycle after it leaves). Cycle thread, before config_run__;
// only tries the section, never waits.
void applyForcesBeforeScan();
// Forgets the forces not yet re-applied: the start-up writes every initial value, forced
// cells included, and a force made before the start does not outlive that (controlling
// thread, start-up, before the cycle exists).
void clearFreshForces();
// From beginCycles to endCycles a cycle can run and only the cycle writes split cells; else a
// force writes its split cell itself, at once. beginCycles: controlling thread, at the start
// of the start-up before anything writes a cell; waits (yielding) while a host thread is
// copying a forced value into a split cell. endCycles: controlling thread, once the cycle
// thread has ended (or a start failed); copies the saved forces no cycle applied into their
// cells. Both do nothing when already in the state they lead to.
void beginCycles();
void endCycles();

// Size in bytes of the data published in debug_buffer (the cursor's distance from its start).
// Any thread; meaningful to a host while it holds a published buffer.
uint32_t publishedSize();

}  // namespace debugger
