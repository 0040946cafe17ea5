// TIME-like values through the loaded module while the real program runs: a host thread
// forces variables back and forth between {1 s, 500 ms} and {2 s, 0} (both halves differ),
// and every traced value must be one of the two, or what the program computes from one of
// them: never the seconds of one and the nanoseconds of the other. One case traces all 27
// TIME, TOD and DT variables forced; the others set up a block or step so that the program
// copies a forced TIME-like variable into one it writes, which shows its reads whole too.
// Threads: the test thread plays the host and collects traces (GetDebugData on a helper,
// debugger_host.h); one forcing thread; the module's cycle thread, here every millisecond.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "tests/integration/debugger_host.h"

namespace {

using namespace std::chrono_literals;
using debugger_host::decode;
using debugger_host::indexOf;
using debugger_host::Module;
using debugger_host::Trace;
using debugger_host::variables;

constexpr IEC_TIME kA{1, 500'000'000};
constexpr IEC_TIME kB{2, 0};

std::string show(IEC_TIME t) {
  return "{" + std::to_string(t.tv_sec) + ", " + std::to_string(t.tv_nsec) + "}";
}

bool isTimeLike(const debugger_host::Variable& v) {
  const std::string type = v.type;
  return type == "TIME" || type == "TOD" || type == "DT" || type == "DATE";
}

// A variable the program writes from a forced one: its value while the source holds kA, kB.
struct Watched {
  std::string name;
  IEC_TIME whenA, whenB;
};
// A variable held at one value for the whole case: a TIME, a BOOL or a SINT.
struct Held {
  std::string name;
  IEC_TIME time;
  int small;
};

struct Probe {
  const char* name;
  std::vector<std::string> forced;  // each forced to kA and kB in turn
  std::vector<Held> held;
  std::vector<Watched> watched;
};
void PrintTo(const Probe& p, std::ostream* os) { *os << p.name; }

const char* const kTimers[] = {"STARTUP_TIMER", "BLINK_TIMER", "ARM_TIMER", "RUN_TIMER",
                               "PAUSE_TIMER",   "REARM_TIMER"};

// Every TON held timing (IN TRUE, PHASE 1) so that each scan computes ET from PT, NOW and
// STARTED_AT: `vary` is the field forced in turn, the other two held as given.
Probe timerProbe(const char* name, const std::string& vary, IEC_TIME pt, IEC_TIME now,
                 IEC_TIME started, IEC_TIME etWhenA, IEC_TIME etWhenB) {
  Probe p{name, {}, {}, {}};
  for (const char* t : kTimers) {
    const std::string b = std::string(t) + ".";
    p.held.push_back({b + "IN", {}, IEC_TRUE});
    p.held.push_back({b + "PHASE", {}, 1});
    const std::pair<const char*, IEC_TIME> fields[] = {{"PT", pt}, {"NOW", now}, {"STARTED_AT", started}};
    for (const auto& [field, value] : fields) {
      if (vary == field)
        p.forced.push_back(b + field);
      else
        p.held.push_back({b + field, value, 0});
    }
    p.watched.push_back({b + "ET", etWhenA, etWhenB});
  }
  return p;
}

std::vector<Probe> probes() {
  Probe every{"EveryTimeLikeVariableTraced", {}, {}, {}};
  for (const auto& v : variables())
    if (isTimeLike(v)) every.forced.push_back(v.name);
  constexpr IEC_TIME kZero{0, 0}, kLong{1000, 0}, kTen{10, 0};
  return {
      every,
      // Elapsed (STARTED_AT + PT <= NOW): ET := PT.
      timerProbe("TimersCopyTheirPresets", "PT", kZero, IEC_TIME{100, 0}, kZero, kA, kB),
      // Timing (not yet at PT): ET := NOW - STARTED_AT.
      timerProbe("TimersReadTheCycleTime", "NOW", kLong, kZero, kZero, kA, kB),
      timerProbe("TimersReadTheirStart", "STARTED_AT", kLong, kTen, kZero, IEC_TIME{8, 500'000'000},
                 IEC_TIME{8, 0}),
      // CLOCK_TOD := the time of day of CLOCK_DT; RUN_TIMER.PT := RUN_TIME.
      Probe{"ClockAndRunTimeAreCopied",
            {"CLOCK_DT", "RUN_TIME"},
            {},
            {{"CLOCK_TOD", kA, kB}, {"RUN_TIMER.PT", kA, kB}}},
  };
}

class TimeTear : public Module, public ::testing::WithParamInterface<Probe> {
 protected:
  void SetUp() override {
    Module::SetUp();
    resolve(ticktime_, "common_ticktime__");
  }
  void TearDown() override {
    stop_ = true;
    if (forcer_.joinable()) forcer_.join();
    Module::TearDown();
  }

  void hold(const Held& h) {
    const std::string type = variables()[indexOf(h.name)].type;
    if (type == "BOOL") {
      force<BOOL>(h.name, static_cast<BOOL>(h.small));
    } else if (type == "SINT") {
      force<SINT>(h.name, static_cast<SINT>(h.small));
    } else {
      force<IEC_TIME>(h.name, h.time);
    }
  }

  uint64_t* ticktime_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread forcer_;
};

TEST_P(TimeTear, NoTracedValueMixesTheHalvesOfTwoForcedValues) {
  const Probe& p = GetParam();
  // What each checked record may hold: kA/kB for a forced variable, or its watched pair.
  struct Record {
    uint32_t index;
    IEC_TIME whenA, whenB;
    std::size_t at = 0;  // position among the traced records
    bool sawA = false, sawB = false;
  };
  std::vector<Record> records;
  for (const auto& name : p.forced) records.push_back({indexOf(name), kA, kB});
  for (const auto& w : p.watched) records.push_back({indexOf(w.name), w.whenA, w.whenB});
  // A force registers its variable for tracing too: the held variables are traced as well.
  std::vector<uint32_t> registered;
  for (const auto& r : records) registered.push_back(r.index);
  for (const auto& h : p.held) registered.push_back(indexOf(h.name));
  std::sort(registered.begin(), registered.end());
  uint32_t traceSize = 0;
  for (uint32_t i : registered) traceSize += variables()[i].size;
  for (auto& r : records)
    r.at = static_cast<std::size_t>(std::find(registered.begin(), registered.end(), r.index) -
                                    registered.begin());
  auto valueOf = [&](const Trace& t, const Record& r) {
    return debugger_host::as<IEC_TIME>(decode(t, registered).at(r.at));
  };

  ResetDebugVariables();
  std::atomic_ref<uint64_t>(*ticktime_).store(1'000'000);  // a cycle every millisecond
  start();
  for (const auto& h : p.held) hold(h);
  for (const auto& name : p.forced) force<IEC_TIME>(name, kA);
  for (uint32_t i : registered) RegisterDebugVariable(i, nullptr);
  enableTracing();
  ASSERT_TRUE(collectUntil([&](const Trace& t) {
    if (t.size != traceSize) return false;
    return std::all_of(records.begin(), records.end(),
                       [&](const Record& r) { return valueOf(t, r) == r.whenA; });
  })) << "the forces and the program never settled on the first value";

  std::vector<uint32_t> forced;
  for (const auto& name : p.forced) forced.push_back(indexOf(name));
  forcer_ = std::thread([&] {
    for (uint64_t n = 0; !stop_.load(std::memory_order_relaxed); ++n) {
      IEC_TIME value = n % 2 ? kA : kB;
      for (uint32_t i : forced) RegisterDebugVariable(i, &value);
    }
  });

  // Enough traces, and each record seen at both values (the program follows the forces), or
  // the deadline.
  constexpr int kMinTraces = 300;
  int traces = 0;
  uint64_t torn = 0;
  std::string first;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto allSeen = [&] {
    return std::all_of(records.begin(), records.end(),
                       [](const Record& r) { return r.sawA && r.sawB; });
  };
  while ((traces < kMinTraces || !allSeen()) && std::chrono::steady_clock::now() < deadline) {
    auto t = collect();
    ASSERT_TRUE(t && t->result == 0) << "no trace";
    FreeDebugData();
    if (t->size != traceSize) continue;
    ++traces;
    for (Record& r : records) {
      const IEC_TIME v = valueOf(*t, r);
      r.sawA = r.sawA || v == r.whenA;
      r.sawB = r.sawB || v == r.whenB;
      if (v == r.whenA || v == r.whenB) continue;
      if (torn++ == 0) first = std::string(variables()[r.index].name) + " = " + show(v);
    }
  }
  stop_ = true;
  forcer_.join();
  EXPECT_EQ(torn, 0u) << "first: " << first << " (" << traces << " traces)";
  EXPECT_GE(traces, kMinTraces);
  for (const auto& r : records)
    EXPECT_TRUE(r.sawA && r.sawB) << variables()[r.index].name << " did not follow the forces";
}

INSTANTIATE_TEST_SUITE_P(Loaded, TimeTear, ::testing::ValuesIn(probes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
