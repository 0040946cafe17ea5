// Host threads registering, forcing, resetting and collecting traces while the cycle runs.
// Meant for the ThreadSanitizer build (which must stay silent); the buffers check themselves:
// each carries its registration generation, its size must match that generation, and forced
// values are written in patterns that show a torn copy.
// Run time per test: ORVANTE_STRESS_MS (default 1500 ms).
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "tests/integration/debugger_host.h"

namespace {

using namespace std::chrono_literals;
using debugger_host::Module;
using debugger_host::Trace;
using debugger_host::indexOf;
using debugger_host::variables;

std::chrono::milliseconds stressTime() {
  const char* env = std::getenv("ORVANTE_STRESS_MS");
  return std::chrono::milliseconds(env ? std::atol(env) : 1500);
}

// What a generation's buffer must look like.
struct Expected {
  std::atomic<uint32_t> size{0};
  std::atomic<uint32_t> runs_left_at{0};    // offset of RUNS_LEFT's record
  std::atomic<uint32_t> tod_seconds_at{0};  // offset of TOD_SECONDS's record
};

constexpr uint32_t kGenerations = 1u << 14;

using DebuggerConcurrency = Module;

TEST_F(DebuggerConcurrency, BracketedRegistrationsWhileOtherThreadsForceAndCollect) {
  const uint32_t clock = indexOf("CLOCK_SECONDS"), spare = indexOf("SPARE_WORD");
  const uint32_t runsLeft = indexOf("RUNS_LEFT"), request = indexOf("MANUAL_REQUEST");
  const uint32_t todSeconds = indexOf("TOD_SECONDS");
  // Always registered; the forcing threads touch only these, so they never change the set.
  const std::vector<uint32_t> hammered = {runsLeft, request, todSeconds};
  // Registered or not, per generation; none between the two generation marks, so that
  // SPARE_WORD's record follows CLOCK_SECONDS's at offset 8.
  ASSERT_EQ(clock, 0u);
  ASSERT_LT(clock, spare);
  std::vector<uint32_t> optional;
  for (uint32_t i = spare + 1; i < variables().size(); ++i)
    if (std::find(hammered.begin(), hammered.end(), i) == hammered.end()) optional.push_back(i);

  static std::array<Expected, kGenerations> expected;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> generations{0}, buffers{0}, failures{0};
  std::string firstFailure;  // collector thread until joined
  start();

  std::thread bracket([&] {
    std::mt19937 rng(1);
    for (uint32_t g = 1; g < kGenerations && !stop.load(); ++g) {
      std::vector<bool> on(variables().size(), false);
      on[clock] = on[spare] = true;
      for (uint32_t i : hammered) on[i] = true;
      for (uint32_t i : optional) on[i] = (rng() % 3) == 0;
      uint32_t size = 0;
      for (uint32_t i = 0; i < on.size(); ++i) {
        if (!on[i]) continue;
        if (i == runsLeft) expected[g].runs_left_at.store(size);
        if (i == todSeconds) expected[g].tod_seconds_at.store(size);
        size += variables()[i].size;
      }
      expected[g].size.store(size);

      suspendDebug(0);
      ResetDebugVariables();
      LWORD clockValue = g;
      WORD spareValue = static_cast<WORD>(g);
      RegisterDebugVariable(clock, &clockValue);
      RegisterDebugVariable(spare, &spareValue);
      for (uint32_t i = 0; i < on.size(); ++i)
        if (on[i] && i != clock && i != spare) RegisterDebugVariable(i, nullptr);
      resumeDebug();
      generations.store(g);
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + rng() % 30));
    }
  });

  std::vector<std::thread> forcers;
  for (int k = 0; k < 2; ++k) {
    forcers.emplace_back([&, k] {
      std::mt19937 rng(100 + k);
      while (!stop.load()) {
        const uint8_t b = static_cast<uint8_t>(4 + rng() % 250);
        INT runs = static_cast<INT>(b * 0x0101);
        DWORD tod = b * 0x01010101u;
        BOOL req = static_cast<BOOL>(rng() & 1);
        RegisterDebugVariable(runsLeft, &runs);
        RegisterDebugVariable(todSeconds, &tod);
        RegisterDebugVariable(request, (rng() & 1) ? &req : nullptr);
        std::this_thread::yield();
      }
    });
  }

  std::thread collector([&] {
    uint32_t lastTick = 0;
    while (true) {
      uint32_t tick = 0, size = 0;
      void* buffer = nullptr;
      if (GetDebugData(&tick, &size, &buffer) != 0) break;
      if (size == 0) {  // the shutdown wake-up
        FreeDebugData();
        break;
      }
      auto* data = static_cast<const uint8_t*>(buffer);
      LWORD g = 0;
      WORD spareValue = 0;
      std::memcpy(&g, data, sizeof g);
      std::memcpy(&spareValue, data + 8, sizeof spareValue);
      bool ok = g > 0 && g < kGenerations && tick > lastTick && spareValue == WORD(g) &&
                size == expected[g].size.load();
      if (ok) {
        uint8_t runs[2], tod[4];
        std::memcpy(runs, data + expected[g].runs_left_at.load(), 2);
        std::memcpy(tod, data + expected[g].tod_seconds_at.load(), 4);
        INT runsValue;
        DWORD todValue;
        std::memcpy(&runsValue, runs, 2);
        std::memcpy(&todValue, tod, 4);
        // Either the program's own value or one whole forced pattern.
        ok = (runsValue >= 0 && runsValue <= 3) || runs[0] == runs[1];
        ok = ok && (todValue < 86400 || (tod[0] == tod[1] && tod[1] == tod[2] && tod[2] == tod[3]));
      }
      if (!ok && failures.fetch_add(1) == 0) {
        firstFailure = "generation " + std::to_string(g) + " tick " + std::to_string(tick) +
                       " after " + std::to_string(lastTick) + " size " + std::to_string(size) +
                       " spare " + std::to_string(spareValue);
        if (g > 0 && g < kGenerations) firstFailure += " expected size " + std::to_string(expected[g].size.load());
      }
      lastTick = tick;
      buffers.fetch_add(1);
      FreeDebugData();
    }
  });

  std::this_thread::sleep_for(stressTime());
  stop.store(true);
  bracket.join();
  for (auto& t : forcers) t.join();
  stopPLC();  // wakes the collector with size 0, then its waits fail
  collector.join();

  EXPECT_EQ(failures.load(), 0u) << firstFailure;
  EXPECT_GT(buffers.load(), 0u);
  EXPECT_GT(generations.load(), 0u);
}

TEST_F(DebuggerConcurrency, UnbracketedRegistrationAndResetNeverCorruptTheBuffer) {
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> buffers{0}, failures{0};
  start();
  enableTracing();

  std::vector<std::thread> hosts;
  for (int k = 0; k < 3; ++k) {
    hosts.emplace_back([&, k] {
      std::mt19937 rng(7 + k);
      while (!stop.load()) {
        const uint32_t index = rng() % 300;  // a few beyond the table, ignored
        const int what = rng() % 8;
        if (what == 0) {
          ResetDebugVariables();
        } else if (what < 4 && index < variables().size()) {
          uint8_t value[8];
          const uint8_t b = static_cast<uint8_t>(rng());
          std::memset(value, variables()[index].size == 1 ? (b & 1) : b, sizeof value);
          RegisterDebugVariable(index, value);
        } else {
          RegisterDebugVariable(index, nullptr);
        }
      }
    });
  }
  std::thread collector([&] {
    uint32_t lastTick = 0;
    while (true) {
      uint32_t tick = 0, size = 0;
      void* buffer = nullptr;
      if (GetDebugData(&tick, &size, &buffer) != 0) break;
      // Every buffer comes from a later cycle, but for the shutdown wake-up (size 0), which
      // may repeat the number of the last published cycle.
      const bool shutdownWake = size == 0 && tick == lastTick;
      if (size > 535 || (tick <= lastTick && !shutdownWake)) failures.fetch_add(1);
      lastTick = tick;
      buffers.fetch_add(1);
      FreeDebugData();
    }
  });

  std::this_thread::sleep_for(stressTime());
  stop.store(true);
  for (auto& t : hosts) t.join();
  stopPLC();
  collector.join();
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_GT(buffers.load(), 0u);
}

}  // namespace
