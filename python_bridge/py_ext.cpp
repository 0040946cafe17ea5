// The Python request exchange: the cycle side (hooks and __PythonEvalFB) and the host side
// (PythonIterator). Cycle-side functions run on the cycle thread and never block; PythonIterator
// runs on the host's Python thread; __init_py_ext / __cleanup_py_ext on the controlling thread.
//
// How the two sides meet:
//  - The Python lock (python_sem) guards the slot, the indices, nextInLine and REQUEST_STATE and
//    EXCHANGE of the block in the slot. The cycle *tries* it in __retrieve_py_ext and, when it
//    got it, keeps it until __publish_py_ext; blocks exchange only in such cycles. The host
//    waits for it, holds it only while it looks at or changes the slot, and releases it before
//    it waits for the wake-up (python_wait_sem), so neither side ever waits for the other while
//    holding the lock.
//  - A request moves IDLE -> POSTED (cycle, post) -> TAKEN (host, hand-out) -> REPLIED (host,
//    next call with the reply) -> IDLE (cycle, collect). Each side moves it only under the lock.
//  - The semaphores order everything written under the lock; every shared word and every cell
//    is still accessed atomically (cells through iec::load/store), because the debugger reads
//    and forces cells from its own threads and the host reads PythonState without the lock.
//
// Two points the exchange would otherwise get wrong:
//  - The host gets a NUL-terminated copy of EXCHANGE that the module owns (handedText), taken
//    under the lock at hand-out. A 126-character source or a forced EXCHANGE has no room for a
//    terminator in its body; the copy always has one, and nothing is ever written past the body
//    or into the flag byte. The copy changes only in the host's next call, and the host never
//    reads a cell without the lock.
//  - A post while the slot holds another block's request waits: the block keeps its trigger
//    latched and posts in a later cycle. The first block that finds the slot busy becomes next
//    in line and gets the slot before any other, so a polling block cannot keep the slot for
//    itself while another waits. A block next in line that does not post in a locked cycle with
//    an empty slot (disabled, no longer executed) loses its place at the end of that cycle.
#include "python_bridge/py_ext.h"

#include <cstring>

#include "runtime/cycle_code.h"
#include "runtime/gates.h"

namespace py_ext {
std::atomic<PYTHON_EVAL*> EvalFBs[kSlots];
std::atomic<int> Current_PLC_EvalFB{0};
std::atomic<int> Current_Python_EvalFB{0};
std::atomic<uint32_t> PythonState{0};
}  // namespace py_ext

namespace {

using py_ext::Current_PLC_EvalFB;
using py_ext::Current_Python_EvalFB;
using py_ext::EvalFBs;
using py_ext::PythonState;

// Under the Python lock (cycle side only): the block that posts next when the slot frees.
std::atomic<PYTHON_EVAL*> waitingBlock{nullptr};

// Host thread only: the terminated text handed out by the last successful PythonIterator call.
char handedText[STRING_CAPACITY + 1];

uint32_t state() { return PythonState.load(std::memory_order_acquire); }
void setState(uint32_t bits) { PythonState.store(bits, std::memory_order_release); }

PYTHON_EVAL* slotBlock(int index) { return EvalFBs[index].load(std::memory_order_relaxed); }

// Cycle side, under the lock: may `b` post now? The slot must be free (or hold b itself) and
// no other block may be next in line. A block refused because the slot is busy takes the
// place in line if it is free.
bool mayPost(PYTHON_EVAL* b, int index) {
  PYTHON_EVAL* inSlot = slotBlock(index);
  PYTHON_EVAL* waiting = waitingBlock.load(std::memory_order_relaxed);
  if ((inSlot == nullptr || inSlot == b) && (waiting == nullptr || waiting == b)) {
    if (waiting == b) waitingBlock.store(nullptr, std::memory_order_relaxed);
    return true;
  }
  if (inSlot != nullptr && inSlot != b && waiting == nullptr)
    waitingBlock.store(b, std::memory_order_relaxed);
  return false;
}

// Host side, under the lock: the reply into EXCHANGE, guarded by EXCHANGE's flag. The body
// bytes past the reply keep their content.
void storeReply(PYTHON_EVAL* b, const char* reply) {
  if (iec::isForced(b->EXCHANGE)) return;
  std::size_t n = reply != nullptr ? strnlen(reply, STRING_CAPACITY) : 0;
  IEC_STRING& ex = b->EXCHANGE.value;
  iec::store(ex.len, static_cast<uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) iec::store(ex.body[i], reply[i]);
}

// Host side, under the lock: the terminated copy of EXCHANGE that the host reads. The NUL is
// also put into the body right after the text when it has room and EXCHANGE is not forced.
char* handOut(PYTHON_EVAL* b) {
  IEC_STRING& ex = b->EXCHANGE.value;
  std::size_t n = iec::load(ex.len);
  if (n > STRING_CAPACITY) n = STRING_CAPACITY;  // a forced len past the body
  for (std::size_t i = 0; i < n; ++i) handedText[i] = iec::load(ex.body[i]);
  handedText[n] = '\0';
  if (n < STRING_CAPACITY && !iec::isForced(b->EXCHANGE)) iec::store(ex.body[n], '\0');
  return handedText;
}

}  // namespace

PYTHON_EVAL* py_ext::nextInLine() { return waitingBlock.load(std::memory_order_relaxed); }

int __init_py_ext(int, char**) {
  for (auto& slot : EvalFBs) slot.store(nullptr, std::memory_order_relaxed);
  waitingBlock.store(nullptr, std::memory_order_relaxed);
  Current_PLC_EvalFB.store(0, std::memory_order_relaxed);
  Current_Python_EvalFB.store(0, std::memory_order_relaxed);
  setState(0);
  return 0;
}

ORVANTE_CYCLE_CODE void __retrieve_py_ext(void) { setState(TryLockPython() != 0 ? PY_LOCKED_BY_CYCLE : 0); }

ORVANTE_CYCLE_CODE void __publish_py_ext(void) {
  uint32_t s = state();
  if ((s & PY_LOCKED_BY_CYCLE) == 0) return;
  // The slot cannot have been emptied during this cycle (only the host empties it, under the
  // lock the cycle holds), so a block next in line that left it empty never tried to post.
  if (slotBlock(Current_PLC_EvalFB.load(std::memory_order_relaxed)) == nullptr)
    waitingBlock.store(nullptr, std::memory_order_relaxed);
  if ((s & PY_WAKE_HOST) != 0) UnBlockPythonCommands();
  UnLockPython();
}

void __cleanup_py_ext(void) {
  setState(PY_SHUTDOWN);
  UnBlockPythonCommands();
}

void __PythonEvalFB(int poll, PYTHON_EVAL* b) {
  // 1-2. Trigger: latch START's edge (or level when polling) with SOURCE as it is now.
  const BOOL start = IEC_GET(b->START);
  if (start != IEC_FALSE && IEC_GET(b->LATCHED) == IEC_FALSE &&
      (poll != 0 || IEC_GET(b->START_PREV) == IEC_FALSE)) {
    IEC_SET(b->LATCHED, IEC_TRUE);
    IEC_SET(b->PENDING, IEC_GET(b->SOURCE));
  }
  if (start == IEC_FALSE) IEC_SET(b->DONE, IEC_FALSE);
  // A forced START may hold any non-zero byte; START_PREV stores TRUE as 1.
  IEC_SET(b->START_PREV, start != IEC_FALSE ? IEC_TRUE : IEC_FALSE);

  // 3. Exchange only in a cycle that holds the lock; a latched trigger waits for one.
  if ((state() & PY_LOCKED_BY_CYCLE) == 0) return;

  // 4. Collect.
  if (IEC_GET(b->REQUEST_STATE) == REQUEST_REPLIED) {
    IEC_SET(b->REPLY, IEC_GET(b->EXCHANGE));
    IEC_SET(b->DONE, IEC_TRUE);
    IEC_SET(b->REQUEST_STATE, REQUEST_IDLE);
    if (poll == 0) IEC_SET(b->LATCHED, IEC_FALSE);
  } else if (poll != 0) {
    IEC_SET(b->DONE, IEC_FALSE);
  }

  // 5. Post, when the slot is this block's to take; otherwise the trigger stays latched.
  const int index = Current_PLC_EvalFB.load(std::memory_order_relaxed);
  if (IEC_GET(b->LATCHED) != IEC_FALSE && IEC_GET(b->REQUEST_STATE) == REQUEST_IDLE &&
      mayPost(b, index)) {
    EvalFBs[index].store(b, std::memory_order_relaxed);
    IEC_SET(b->EXCHANGE, IEC_GET(b->PENDING));
    if (poll != 0)
      IEC_SET(b->LATCHED, IEC_FALSE);
    else
      IEC_SET(b->DONE, IEC_FALSE);
    IEC_SET(b->REQUEST_STATE, REQUEST_POSTED);
    PythonState.fetch_or(PY_WAKE_HOST, std::memory_order_release);
    Current_PLC_EvalFB.store(0, std::memory_order_relaxed);
  }
}

char* PythonIterator(char* reply, void** identity) {
  // 1. Once shut down, answer at once without touching the lock.
  if ((state() & PY_SHUTDOWN) != 0) return nullptr;
  // 2. A failed lock means the gates are closed (the runtime stopped): nothing is guarded, so
  //    nothing is touched.
  if (LockPython() != 0) return nullptr;
  int index = Current_Python_EvalFB.load(std::memory_order_relaxed);
  PYTHON_EVAL* b = slotBlock(index);

  // 3. Reply to the request the previous call handed out; ignored when none is taken.
  if (b != nullptr && IEC_GET(b->REQUEST_STATE) == REQUEST_TAKEN) {
    storeReply(b, reply);
    EvalFBs[index].store(nullptr, std::memory_order_relaxed);
    IEC_SET(b->REQUEST_STATE, REQUEST_REPLIED);
    Current_Python_EvalFB.store(0, std::memory_order_relaxed);
    index = 0;
    b = slotBlock(index);
  }

  // 4. Wait for a posted request, never holding the lock while waiting for the wake-up.
  while (b == nullptr || IEC_GET(b->REQUEST_STATE) != REQUEST_POSTED) {
    UnLockPython();
    if (WaitPythonCommands() != 0) return nullptr;
    if ((state() & PY_SHUTDOWN) != 0) return nullptr;
    if (LockPython() != 0) return nullptr;
    index = Current_Python_EvalFB.load(std::memory_order_relaxed);
    b = slotBlock(index);
  }

  // 5. Hand out.
  IEC_SET(b->REQUEST_STATE, REQUEST_TAKEN);
  char* text = handOut(b);
  if (identity != nullptr) *identity = b;
  UnLockPython();
  return text;
}
