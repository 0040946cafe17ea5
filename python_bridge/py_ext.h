// The Python request exchange between request blocks (cycle thread) and the host's Python
// thread: the one-slot table, its two indices, PythonState, the four runtime hooks, the block
// side __PythonEvalFB and the host side PythonIterator.
//
// Threads: __init_py_ext and __cleanup_py_ext on the host's controlling thread (start-up and
// shutdown chains, never concurrent with a cycle); __retrieve_py_ext, __PythonEvalFB and
// __publish_py_ext on the cycle thread, which only ever *tries* the Python lock; PythonIterator
// on one host thread, which waits for the lock and for the wake-up but never holds the lock
// while it waits for the wake-up.
#pragma once

#include <atomic>
#include <cstdint>

#include "iec/python_blocks.h"
#include "runtime/orvante_export.h"

// Bits of PythonState.
constexpr uint32_t PY_LOCKED_BY_CYCLE = 0x01;  // the cycle took the Python lock this cycle
constexpr uint32_t PY_WAKE_HOST = 0x02;        // a request was posted in this cycle
constexpr uint32_t PY_SHUTDOWN = 0x04;         // the bridge is shut down

// Module-private state of the bridge (hidden C++ names; unit tests read them). All zero or
// empty after __init_py_ext.
//  - EvalFBs: the table of one slot, the request block that stands in the exchange or null.
//  - Current_PLC_EvalFB / Current_Python_EvalFB: index of the slot the cycle posts in and the
//    host serves; always 0 with one slot.
//  - PythonState: the three bits above. Written by the cycle (and once at start-up and
//    shutdown), read by the host thread without the lock.
// The slot and the indices are only touched under the Python lock; they are atomics all the
// same, so that no access pattern of a misbehaving host can become a data race.
namespace py_ext {
constexpr int kSlots = 1;
extern std::atomic<PYTHON_EVAL*> EvalFBs[kSlots];
extern std::atomic<int> Current_PLC_EvalFB;
extern std::atomic<int> Current_Python_EvalFB;
extern std::atomic<uint32_t> PythonState;
// The block that gets the slot next when it is busy at a post (see __PythonEvalFB).
PYTHON_EVAL* nextInLine();
}  // namespace py_ext

// Start-up chain, last step: clears the state, the slot and the indices. Always returns 0;
// argc and argv are not read.
ORVANTE_EXPORT int __init_py_ext(int argc, char** argv);
// Start of every cycle (cycle thread, never blocks): try the Python lock for this cycle.
ORVANTE_EXPORT void __retrieve_py_ext(void);
// End of every cycle (cycle thread, never blocks): wake the host if a request was posted,
// then release the lock, when this cycle holds it.
ORVANTE_EXPORT void __publish_py_ext(void);
// Shutdown chain, after the cycle thread has ended: mark the bridge shut down and wake the host.
ORVANTE_EXPORT void __cleanup_py_ext(void);

// One exchange step of a request block (cycle thread, from the block bodies; never blocks).
// poll 0: PYTHON_EVAL (one request per rising edge of START); non-zero: PYTHON_POLL.
ORVANTE_EXPORT void __PythonEvalFB(int poll, PYTHON_EVAL* data__);

// Host's Python thread: hands in the reply to the request the previous call returned (null on
// the first call or when the evaluation gave nothing), then blocks until a request is posted and
// returns its NUL-terminated source text, storing the block's address into *identity. Returns
// null once the bridge is shut down or when waiting fails; after shutdown at once, without
// touching the lock. The returned text is a copy the module owns, unchanged until the next call.
// One host thread at a time may call it.
ORVANTE_EXPORT char* PythonIterator(char* reply, void** identity);
