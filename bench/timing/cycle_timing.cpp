// Cycle-start timing of the real module: starts the runtime (linked statically, so that the
// hidden cycle probes can be reached; the shared library exports none of them), records the
// start and the end of every cycle on the monotonic clock, and reports how far each start lies
// behind the timer's ideal grid (p50, p99, max). In the same window it runs cyclictest (Debian's
// rt-tests) on one core with the same interval and scheduling, optionally with every core
// loaded by stress-ng, and prints our figures against its figures: the kernel's wake-up latency
// is the limit a timer-driven cycle can reach. It also counts the allocations made on the cycle
// thread (an allocation hook of this program only) and times the cycles that save the retained
// values.
// Threads: main (controls, then waits), the module's cycle thread (probes), a host debug thread
// (collects every trace buffer, as a host does), a reader of cyclictest's output.
// This program calls the operating system directly (scheduling, child processes): it measures
// the platform's own limits.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "application/config0.h"
#include "bench/bench_support.h"
#include "bench/timing/cyclictest_runner.h"
#include "host/history/history_store.h"
#include "host/service/realtime.h"
#include "host/trace/publication_pacer.h"
#include "debugger/plc_debugger.h"
#include "platform/testing.h"
#include "runtime/gates.h"
#include "runtime/plc_main.h"
#include "runtime/retain_testing.h"
#include "runtime/runtime_testing.h"
#include "runtime/shared_word.h"

extern char** environ;

// ---- allocation hook ----------------------------------------------------------------------
// Every allocation of the process goes through here; those made on the cycle thread after its
// first cycle began are counted. Forwarded to the C library's own allocator. Not built under
// the sanitizers, which bring allocators of their own.
namespace {
__attribute__((tls_model("initial-exec"))) thread_local bool on_cycle_thread = false;
std::atomic<uint64_t> cycle_allocations{0};
[[maybe_unused]] inline void countAllocation() {
  if (on_cycle_thread) cycle_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if ORVANTE_ALLOCATION_HOOK
constexpr bool kAllocationHook = true;
extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
  countAllocation();
  return __libc_malloc(n);
}
void free(void* p) { __libc_free(p); }
void* calloc(size_t n, size_t size) {
  countAllocation();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  countAllocation();
  return __libc_realloc(p, n);
}
void* memalign(size_t alignment, size_t n) {
  countAllocation();
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, size_t alignment, size_t n) {
  void* p = memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}
#else
constexpr bool kAllocationHook = false;
#endif

namespace {

using orvante::bench::nowNs;
using orvante::bench::Samples;
using orvante::bench::spawnQuiet;

struct Options {
  uint32_t cycles = 3000;
  uint32_t periodMs = 20;
  bool load = false;
  int rtPriority = 0;  // 0: default scheduling
  bool cyclictest = true;
  bool host = true;  // a host debug thread collects every trace buffer
  bool history = false;  // --history: the debug thread posts a history row per buffer
  int cyclictestCpu = -1;  // -1: the last CPU; -2: not pinned, like the module's thread
  bool savesOnCycle = false;  // retain saves stored on the cycle thread instead of the writer
  bool split = false;  // time each step of the cycle (the step probe)
  bool hostPolls = false;  // the host thread never sleeps (pollingDebugHost)
  bool hostUnpaced = false;  // the host thread calls GetDebugData at once, as hosts did before pacing
  std::string label = "run";
  // The cycle thread placed by orvante-host's own code (--realtime PRIO, --cpu N): memory locked,
  // the main thread back on its old scheduling once the runtime runs.
  bool hostPlacement = false;
  int cpu = -1;  // with hostPlacement: the cycle thread's CPU (-1: not pinned)
  // The retain writer keeps the cycle's CPU it inherited (as before it moved to the others).
  bool writerOnCycleCpu = false;
};

// ---- what the probes record (cycle thread; read by main after the thread has ended) ----
struct Recording {
  std::vector<int64_t> start, end;
  std::vector<uint64_t> allocStart, allocEnd;
  std::vector<uint32_t> savesStart, savesEnd;  // retain saves handed over so far
  std::atomic<uint32_t> started{0};
  std::atomic<uint32_t> ended{0};
  int policy = -1;
};
Recording rec;

void onCycleStart(void*) {
  const int64_t t = nowNs();
  const uint32_t k = rec.started.load(std::memory_order_relaxed);
  if (k == 0) {
    on_cycle_thread = true;
    rec.policy = sched_getscheduler(0);
  }
  if (k < rec.start.size()) {
    rec.start[k] = t;
    rec.allocStart[k] = cycle_allocations.load(std::memory_order_relaxed);
    rec.savesStart[k] = retain::testing::savesHandedOff();
  }
  rec.started.store(k + 1, std::memory_order_release);
}

void onCycleEnd(uint32_t, void*) {
  const int64_t t = nowNs();
  const uint32_t k = rec.ended.load(std::memory_order_relaxed);
  if (k < rec.end.size()) {
    rec.end[k] = t;
    rec.allocEnd[k] = cycle_allocations.load(std::memory_order_relaxed);
    rec.savesEnd[k] = retain::testing::savesHandedOff();
  }
  rec.ended.store(k + 1, std::memory_order_release);
}

// ---- with --split: when each step of each cycle ended (cycle thread; read by main after) ----
using runtime::testing::CycleStep;
using runtime::testing::kCycleSteps;
std::vector<std::array<int64_t, kCycleSteps>> stepEnds;  // 0: the step did not run

void onStep(CycleStep step) {
  const int64_t t = nowNs();
  const uint32_t k = rec.started.load(std::memory_order_relaxed) - 1;
  if (k < stepEnds.size()) stepEnds[k][static_cast<unsigned>(step)] = t;
}

// Per step, the time from the end of the step before (the cycle's start for the first) to its
// own end, over the cycles `in` selects; printed as p50/p99/max.
template <class Select>
void printSplit(const char* title, uint32_t n, Select in) {
  static const char* const names[kCycleSteps] = {
      "stamp (clock)", "python retrieve", "saved forces", "scan (config_run__)",
      "save open (InValidate...)", "walk (trace/retain pass)", "host signal (data ready)", "save close + hand-off", "python publish"};
  Samples steps[kCycleSteps];
  uint32_t cycles = 0;
  for (uint32_t k = 0; k < n; ++k) {
    if (!in(k)) continue;
    ++cycles;
    int64_t from = rec.start[k];
    for (unsigned s = 0; s < kCycleSteps; ++s) {
      if (stepEnds[k][s] == 0) continue;
      steps[s].add(stepEnds[k][s] - from);
      from = stepEnds[k][s];
    }
  }
  std::printf("split of the cycle work, %s (%u cycles), us p50 / p99 / max:\n", title, cycles);
  for (unsigned s = 0; s < kCycleSteps; ++s)
    if (!steps[s].empty())
      std::printf("  %-26s %6.1f %6.1f %6.1f\n", names[s], double(steps[s].p50()) / 1000.0,
                  double(steps[s].p99()) / 1000.0, double(steps[s].max()) / 1000.0);
}

// ---- cyclictest in the same window -------------------------------------------------------
void runCyclictest(const Options& o, Samples* out) {
  orvante::bench::runCyclictest({o.periodMs, o.cycles, o.cyclictestCpu, o.rtPriority, "cycle-timing"}, out);
}

// ---- the run ------------------------------------------------------------------------------
std::atomic<bool> hostStop{false};

// A host's debug thread: collects every published buffer and gives it back, paced with the
// cycle as orvante-host's trace watcher is (or, with --unpaced-host, calling again at once);
// with a history store, posts one change row per buffer to its writer (50 rows a second: far
// more than the plant's recorded changes), whose batches go to disk once a second.
void debugHost(host::history::HistoryStore* history, bool paced) {
  uint32_t tick, size;
  void* buffer;
  host::PublicationPacer pacer(common_ticktime__);
  while (!hostStop.load()) {
    auto get = [&] { return GetDebugData(&tick, &size, &buffer); };
    if ((paced ? pacer.paced(get) : get()) != 0) break;
    FreeDebugData();
    if (history) history->post(host::history::ChangeRecord{"SUPPLY_OUT_1", int64_t{tick} * 20, int64_t{tick} * 20, tick, tick % 2 ? "TRUE" : "FALSE", double(tick % 2)});
  }
}

// With --host-polls: the same host, but it watches the data-ready gate without ever sleeping
// (a try in a loop, then the buffer as GetDebugData hands it over). It burns a CPU; it shows
// what the cycle pays for waking a host that sleeps.
void pollingDebugHost() {
  while (!hostStop.load(std::memory_order_relaxed)) {
    if (!platform::semaphoreTryWait(runtime::loadWord(debug_wait_sem))) {
      __builtin_ia32_pause();
      continue;
    }
    FreeDebugData();
  }
}

double us(int64_t ns) { return double(ns) / 1000.0; }

int run(const Options& o) {
  orvante::bench::ScratchDir scratch("orvante-cycle-timing-");
  static char id[] = "3F2A9C0D11E4B7685A1C";
  PLC_ID = id;

  const uint32_t n = o.cycles;
  rec.start.assign(n, 0);
  rec.end.assign(n, 0);
  rec.allocStart.assign(n, 0);
  rec.allocEnd.assign(n, 0);
  rec.savesStart.assign(n, 0);
  rec.savesEnd.assign(n, 0);
  retain::testing::writeSavesOnCycleThread(o.savesOnCycle);
  platform::testing::keepInheritedCpus(o.writerOnCycleCpu);
  if (o.split) stepEnds.assign(n, {});

  pid_t stress = -1;
  if (o.load) {
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    const uint64_t seconds = uint64_t(n) * o.periodMs / 1000 + 15;
    stress = spawnQuiet({"stress-ng", "--cpu", std::to_string(cpus), "--timeout", std::to_string(seconds) + "s",
                    "--quiet"},
                   -1);
    if (stress < 0) {
      std::fprintf(stderr, "cycle-timing: stress-ng not started (install stress-ng)\n");
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let the load settle
  }

  Samples theirs(n + 16);
  std::thread cyclictest;
  if (o.cyclictest) cyclictest = std::thread(runCyclictest, std::cref(o), &theirs);

  common_ticktime__ = uint64_t(o.periodMs) * 1000000u;
  for (uint32_t i = 0; i < DEBUG_VARIABLE_COUNT; ++i) RegisterDebugVariable(i, nullptr);
  resumeDebug();
  runtime::testing::setCycleStartProbe(onCycleStart, nullptr);
  runtime::testing::setCycleProbe(onCycleEnd, nullptr);
  if (o.split) runtime::testing::setStepProbe(onStep);

  // As orvante-host does: placed just for the start, after every child process is spawned (a
  // child would inherit the priority and the CPU).
  host::service::RealTimeOptions placementOptions;
  if (o.rtPriority > 0) placementOptions.priority = o.rtPriority;
  if (o.cpu >= 0) placementOptions.cpu = o.cpu;
  host::service::RealTimePlacement placement(placementOptions);
  if (o.hostPlacement) {
    std::string error = host::service::checkRealTimeOptions(placementOptions);
    if (error.empty()) placement.enterForStart(&error);
    if (!error.empty()) {
      std::fprintf(stderr, "cycle-timing: %s\n", error.c_str());
      return 2;
    }
  }
  // Without the host's placement: only the priority, also just for the start, so that neither
  // stress-ng nor the host thread inherits it.
  sched_param oldParam{};
  const int oldPolicy = sched_getscheduler(0);
  sched_getparam(0, &oldParam);
  if (o.rtPriority > 0 && !o.hostPlacement) {
    sched_param p{};
    p.sched_priority = o.rtPriority;
    // The cycle thread inherits the creating thread's scheduling.
    if (sched_setscheduler(0, SCHED_FIFO, &p) != 0) {
      std::fprintf(stderr, "cycle-timing: real-time priority refused: %s\n", std::strerror(errno));
      return 2;
    }
  }
  const int started = startPLC(0, nullptr);
  if (o.hostPlacement) placement.leaveAfterStart();
  else if (o.rtPriority > 0) sched_setscheduler(0, oldPolicy, &oldParam);
  if (started != 0) {
    std::fprintf(stderr, "cycle-timing: startPLC failed\n");
    return 2;
  }
  uint64_t periodNs = 0, nextNs = 0;
  platform::testing::timerSchedule(PLC_timer, &periodNs, &nextNs);
  const int64_t firstDue = nowNs() + int64_t(nextNs);
  std::unique_ptr<host::history::HistoryStore> history;
  if (o.history) {
    host::history::HistoryConfig config;
    config.file = scratch.path() / "history.db";
    std::string note, error;
    history = host::history::HistoryStore::open(config, &note, &error);
    if (!history) {
      std::fprintf(stderr, "orvante-cycle-timing: --history: %s\n", error.c_str());
      return 1;
    }
    history->start();
  }
  std::thread host;
  if (o.host)
    host = o.hostPolls ? std::thread(pollingDebugHost) : std::thread(debugHost, history.get(), !o.hostUnpaced);

  while (rec.ended.load(std::memory_order_acquire) < n)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  hostStop.store(true);
  stopPLC();
  if (host.joinable()) host.join();
  runtime::testing::setCycleStartProbe(nullptr, nullptr);
  runtime::testing::setCycleProbe(nullptr, nullptr);
  runtime::testing::setStepProbe(nullptr);
  if (cyclictest.joinable()) cyclictest.join();
  if (stress > 0) {
    kill(stress, SIGTERM);
    int status;
    waitpid(stress, &status, 0);
  }
  ResetDebugVariables();
  suspendDebug(1);
  PLC_ID = nullptr;

  // Deviation of each start from its slot of the grid; a start may lie one or more whole periods
  // late (an overrun or a stall), which shows as missed slots.
  const int64_t period = int64_t(periodNs);
  Samples ours(n), work(n), afterSave(n), saveWork(n), otherWork(n);
  uint64_t missed = 0, saves = 0, allocsInSaves = 0, allocsElsewhere = 0;
  int64_t lastSlot = -1, saveDelayMax = 0;
  std::vector<int64_t> deviation(n);
  for (uint32_t k = 0; k < n; ++k) {
    const int64_t sinceFirst = rec.start[k] - firstDue;
    const int64_t slot = sinceFirst >= 0 ? sinceFirst / period : 0;
    deviation[k] = rec.start[k] - (firstDue + slot * period);
    ours.add(deviation[k]);
    if (slot > lastSlot + 1) missed += uint64_t(slot - lastSlot - 1);
    lastSlot = slot;
    work.add(rec.end[k] - rec.start[k]);
  }
  // A save cycle is one that handed a save over (and, with --saves-on-cycle, stored it).
  for (uint32_t k = 0; k < n; ++k) {
    const int64_t w = rec.end[k] - rec.start[k];
    const uint64_t allocs = rec.allocEnd[k] - rec.allocStart[k];
    if (rec.savesEnd[k] != rec.savesStart[k]) {
      ++saves;
      allocsInSaves += allocs;
      saveWork.add(w);
      if (k + 1 < n) {
        afterSave.add(deviation[k + 1]);
        // How far the save's cycle ran past the next start of the grid.
        const int64_t nextDue = rec.start[k + 1] - deviation[k + 1];
        saveDelayMax = std::max(saveDelayMax, rec.end[k] - nextDue);
      }
    } else {
      otherWork.add(w);
      allocsElsewhere += allocs;
    }
  }

  const char* sched = o.rtPriority > 0 ? "SCHED_FIFO" : "SCHED_OTHER";
  std::printf("== %s: %u cycles of %u ms, %s%s, load %s\n", o.label.c_str(), n, o.periodMs, sched,
              o.rtPriority > 0 ? (" " + std::to_string(o.rtPriority)).c_str() : "",
              o.load ? "stress-ng on every core" : "none");
  std::printf("retain saves stored by: %s\n", o.savesOnCycle          ? "the cycle thread"
                                              : o.writerOnCycleCpu ? "the writer thread, on the cycle's CPU"
                                                                   : "the writer thread");
  std::printf("host debug thread: %s\n", !o.host         ? "none"
                                         : o.hostPolls  ? "polls the data-ready gate"
                                         : o.hostUnpaced ? "unpaced, asleep in GetDebugData between buffers"
                                                         : "paced with the cycle (host/trace/publication_pacer.h)");
  std::printf("cycle thread policy: %s\n",
              rec.policy == SCHED_FIFO ? "SCHED_FIFO" : rec.policy == SCHED_OTHER ? "SCHED_OTHER" : "other");
  if (o.hostPlacement) std::printf("placed as orvante-host does: %s\n", placement.describe().c_str());
  std::printf("module start deviation us: p50 %.1f p99 %.1f max %.1f (missed slots %" PRIu64 ")\n",
              us(ours.p50()), us(ours.p99()), us(ours.max()), missed);
  if (!theirs.empty()) {
    std::printf("cyclictest latency us:     p50 %.1f p99 %.1f max %.1f (%zu samples)\n", us(theirs.p50()),
                us(theirs.p99()), us(theirs.max()), theirs.size());
    auto ratio = [](int64_t a, int64_t b) { return b > 0 ? double(a) / double(b) : 0.0; };
    std::printf("ratio module/cyclictest:   p50 %.2f p99 %.2f max %.2f\n", ratio(ours.p50(), theirs.p50()),
                ratio(ours.p99(), theirs.p99()), ratio(ours.max(), theirs.max()));
  }
  std::printf("cycle work us:             p50 %.1f p99 %.1f max %.1f\n", us(work.p50()), us(work.p99()),
              us(work.max()));
  std::printf("cycle work us, no save:     p50 %.1f p99 %.1f max %.1f\n", us(otherWork.p50()),
              us(otherWork.p99()), us(otherWork.max()));
  std::printf("retain saves: %" PRIu64 " cycles, work us p50 %.1f max %.1f; next start deviation us p50 %.1f "
              "max %.1f; ran past the next start by at most %.1f us\n",
              saves, us(saveWork.p50()), us(saveWork.max()), us(afterSave.p50()), us(afterSave.max()),
              us(std::max<int64_t>(0, saveDelayMax)));
  if (kAllocationHook)
    std::printf("allocations on the cycle thread: %" PRIu64 " in the %" PRIu64 " save cycles, %" PRIu64
              " in the other %" PRIu64 " cycles\n",
              allocsInSaves, saves, allocsElsewhere, uint64_t(n) - saves);
  else
    std::printf("allocations on the cycle thread: not counted (sanitizer build)\n");
  if (o.split) {
    const auto saved = [](uint32_t k) { return rec.savesEnd[k] != rec.savesStart[k]; };
    const auto traced = [](uint32_t k) {
      return stepEnds[k][static_cast<unsigned>(CycleStep::kHostSignalled)] != 0;
    };
    printSplit("traced, no save", n, [&](uint32_t k) { return traced(k) && !saved(k); });
    printSplit("untraced, no save", n, [&](uint32_t k) { return !traced(k) && !saved(k); });
    printSplit("save cycles", n, saved);
  }
  std::fflush(stdout);
  return 0;
}

void usage() {
  std::fprintf(stderr,
               "usage: orvante-cycle-timing [--cycles N] [--period-ms P] [--load] [--rt PRIO]\n"
               "                            [--no-cyclictest] [--no-host] [--cyclictest-cpu K|-2]\n"
               "                            [--saves-on-cycle] [--label TEXT] [--host-placement [--cpu N]]\n"
               "                            [--writer-on-cycle-cpu] [--split] [--host-polls] [--history]\n"
               "                            [--unpaced-host]\n"
               "  --writer-on-cycle-cpu: the retain writer keeps the CPU it inherits from the cycle's\n"
               "             placement instead of moving to the process's other CPUs\n"
               "  --host-polls: the host thread watches the data-ready gate in a loop instead of\n"
               "             sleeping in GetDebugData (to show what waking a sleeper costs)\n"
               "  --unpaced-host: the host thread calls GetDebugData again at once and sleeps in it\n"
               "             until the next publication, instead of pacing itself with the cycle\n"
               "  --split:   time each step of every cycle (the step probe) and print the split\n"
               "  --history: the host thread writes a history row per buffer to history.db\n"
               "  --saves-on-cycle: retain saves are stored (with their syncs) on the cycle\n"
               "             thread inside the publishing step, not by the writer thread\n"
               "  --host-placement: place the cycle thread with orvante-host's --realtime/--cpu\n"
               "             code (memory locked; --rt gives the priority, --cpu pins it)\n"
               "  --no-host: no host thread collects the trace buffers (the first one stays held,\n"
               "             so later cycles make the retain-only pass and wake nobody)\n"
               "  --cyclictest-cpu: the CPU cyclictest is pinned to (default the last); -2 leaves\n"
               "             it unpinned, as the module's cycle thread is\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--cycles") o.cycles = uint32_t(std::strtoul(value(), nullptr, 10));
    else if (a == "--period-ms") o.periodMs = uint32_t(std::strtoul(value(), nullptr, 10));
    else if (a == "--load") o.load = true;
    else if (a == "--rt") o.rtPriority = std::atoi(value());
    else if (a == "--no-cyclictest") o.cyclictest = false;
    else if (a == "--no-host") o.host = false;
    else if (a == "--history") o.history = true;
    else if (a == "--cyclictest-cpu") o.cyclictestCpu = std::atoi(value());
    else if (a == "--label") o.label = value();
    else if (a == "--saves-on-cycle") o.savesOnCycle = true;
    else if (a == "--host-placement") o.hostPlacement = true;
    else if (a == "--cpu") o.cpu = std::atoi(value());
    else if (a == "--writer-on-cycle-cpu") o.writerOnCycleCpu = true;
    else if (a == "--split") o.split = true;
    else if (a == "--host-polls") o.hostPolls = true;
    else if (a == "--unpaced-host") o.hostUnpaced = true;
    else {
      usage();
      return 2;
    }
  }
  if (o.cycles < 2 || o.periodMs == 0) {
    usage();
    return 2;
  }
  return run(o);
}
