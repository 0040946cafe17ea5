// Test-only resource of the Python cycle module: PYTHON_EVAL, PYTHON_POLL and PYTHON_GEAR
// instances scanned in the real cycle after the program (the module links config_run__ through
// __wrap_config_run__). Cycle thread: the scan; test threads: the C functions, which only touch
// the mailbox and the reply logs, and read REQUEST_STATE and LATCHED of a block (atomic
// loads, as the host's own thread does).
#include "tests/python_bridge/cycle_module/python_cycle_resource.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>

#include "iec/python_blocks.h"
#include "iec/string_value.h"
#include "python_bridge/py_ext.h"

extern "C" void __real_config_init__(void);
extern "C" void __wrap_config_init__(void);
extern "C" void __real_config_run__(uint32_t tick);
extern "C" void __wrap_config_run__(uint32_t tick);

namespace {

PYTHON_EVAL evalA, evalB;
PYTHON_POLL poll;
PYTHON_GEAR gear;

struct Inputs {
  bool set = false;
  BOOL en = IEC_TRUE;
  BOOL start = IEC_FALSE;
  bool hasSource = false;
  IEC_STRING source{};
  UINT period = 0;
};

// Test threads write under the lock; the scan applies with try_lock (it never waits).
std::mutex mailboxLock;
Inputs mailbox[kCycleBlocks];
std::atomic<uint32_t> scans{0};
std::atomic<uint32_t> applied{0};

// One writer (the cycle), readers on test threads: an entry is complete before its count.
struct ReplyLog {
  IEC_STRING replies[kCycleLogCapacity];
  std::atomic<int> count{0};
};
ReplyLog logs[kCycleBlocks];

// Before a body: will this execution collect? It does when the reply stands in EXCHANGE and
// this cycle holds the Python lock (so the host cannot change the state in between).
bool collects(const PYTHON_EVAL& b) {
  return (py_ext::PythonState.load() & PY_LOCKED_BY_CYCLE) != 0 &&
         IEC_GET(b.REQUEST_STATE) == REQUEST_REPLIED;
}

template <class Block>
void apply(Block& b, const Inputs& in) {
  IEC_SET(b.EN, in.en);
  IEC_SET(b.START, in.start);
  if (in.hasSource) IEC_SET(b.SOURCE, in.source);
}

void applyMailbox() {
  std::unique_lock<std::mutex> l(mailboxLock, std::try_to_lock);
  if (!l.owns_lock()) return;  // a test is writing: take it next scan
  bool any = false;
  for (int i = 0; i < kCycleBlocks; ++i) {
    Inputs& in = mailbox[i];
    if (!in.set) continue;
    any = true;
    in.set = false;
    switch (i) {
      case kCycleEvalA: apply(evalA, in); break;
      case kCycleEvalB: apply(evalB, in); break;
      case kCyclePoll: apply(poll, in); break;
      case kCycleGear:
        apply(gear, in);
        IEC_SET(gear.PERIOD, in.period);
        break;
    }
  }
  if (any) applied.fetch_add(1, std::memory_order_release);
}

void logReply(int i, const iec::PlainCell<STRING>& reply) {
  ReplyLog& log = logs[i];
  int n = log.count.load(std::memory_order_relaxed);
  if (n == kCycleLogCapacity) return;
  iec::atomicCopy(&log.replies[n], &reply.value, sizeof(IEC_STRING));
  log.count.store(n + 1, std::memory_order_release);
}

}  // namespace

// Start-up chain (controlling thread, before the cycle thread exists): the blocks start afresh
// with every run, as the program's own instances do.
void __wrap_config_init__(void) {
  __real_config_init__();
  PYTHON_EVAL_init__(&evalA, IEC_FALSE);
  PYTHON_EVAL_init__(&evalB, IEC_FALSE);
  PYTHON_POLL_init__(&poll, IEC_FALSE);
  PYTHON_GEAR_init__(&gear, IEC_FALSE);
}

void __wrap_config_run__(uint32_t tick) {
  __real_config_run__(tick);
  applyMailbox();
  const bool collect[kCycleBlocks] = {collects(evalA), collects(evalB), collects(poll),
                                      collects(gear.EVALUATOR)};
  PYTHON_EVAL_body__(&evalA);
  PYTHON_EVAL_body__(&evalB);
  PYTHON_POLL_body__(&poll);
  PYTHON_GEAR_body__(&gear);
  const iec::PlainCell<STRING>* replies[kCycleBlocks] = {&evalA.REPLY, &evalB.REPLY, &poll.REPLY,
                                                         &gear.REPLY};
  for (int i = 0; i < kCycleBlocks; ++i)
    if (collect[i]) logReply(i, *replies[i]);
  scans.fetch_add(1, std::memory_order_release);
}

void python_cycle_set(int block, int en, int start, const char* source, int period) {
  if (block < 0 || block >= kCycleBlocks) return;
  std::lock_guard<std::mutex> l(mailboxLock);
  Inputs& in = mailbox[block];
  in.set = true;
  in.en = en ? IEC_TRUE : IEC_FALSE;
  in.start = start ? IEC_TRUE : IEC_FALSE;
  in.hasSource = source != nullptr;
  if (source != nullptr) in.source = iec::makeString(source);
  in.period = static_cast<UINT>(period);
}

int python_cycle_replies(int block) {
  if (block < 0 || block >= kCycleBlocks) return 0;
  return logs[block].count.load(std::memory_order_acquire);
}

int python_cycle_reply(int block, int n, char* out) {
  if (n < 0 || n >= python_cycle_replies(block)) return -1;
  IEC_STRING s;
  iec::atomicCopy(&s, &logs[block].replies[n], sizeof s);
  iec::toCString(s, *reinterpret_cast<iec::CStringBuffer*>(out));
  return static_cast<int>(iec::stringLength(s));
}

namespace {
PYTHON_EVAL* exchangeOf(int block) {
  switch (block) {
    case kCycleEvalA: return &evalA;
    case kCycleEvalB: return &evalB;
    case kCyclePoll: return &poll;
    case kCycleGear: return &gear.EVALUATOR;
    default: return nullptr;
  }
}
}  // namespace

int python_cycle_request_state(int block) {
  PYTHON_EVAL* b = exchangeOf(block);
  return b != nullptr ? static_cast<int>(IEC_GET(b->REQUEST_STATE)) : -1;
}

int python_cycle_latched(int block) {
  PYTHON_EVAL* b = exchangeOf(block);
  return b != nullptr && IEC_GET(b->LATCHED) != IEC_FALSE ? 1 : 0;
}

uint32_t python_cycle_scans(void) { return scans.load(std::memory_order_acquire); }
uint32_t python_cycle_applied(void) { return applied.load(std::memory_order_acquire); }
