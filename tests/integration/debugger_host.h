// A test host for the debugger's C ABI: loads liborvante.so with dlopen, resolves the names a
// host uses, runs each test in a fresh working directory, and collects trace buffers with a
// time limit so that a fault shows as a failure rather than a hang.
// Threads: the test thread drives the module; collect() waits on a helper thread.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "application/orvante_program.h"
#include "application/orvante_variables.h"
#include "iec/iec_types.h"
#include "tests/support/scratch_dir.h"

namespace debugger_host {

// The host's own list of the program's variables, built from the program's variable list:
// name, IEC type and value size, in debug-index order.
struct Variable {
  const char* name;
  const char* type;
  uint32_t size;
};

#define DEBUGGER_HOST_ROW_(PATH, TYPE) Variable{#PATH, #TYPE, sizeof(TYPE)},
inline const std::vector<Variable>& variables() {
  static const std::vector<Variable> rows = {ORVANTE_VARIABLES(DEBUGGER_HOST_ROW_)};
  return rows;
}
#undef DEBUGGER_HOST_ROW_

// Where each variable's cell lies within the program instance, by debug index (a cell starts
// with its value).
#define DEBUGGER_HOST_OFFSET_(PATH, TYPE) \
  static_cast<std::size_t>(reinterpret_cast<const char*>(&layout->PATH) - reinterpret_cast<const char*>(layout.get())),
inline const std::vector<std::size_t>& cellOffsets() {
  static const std::vector<std::size_t> rows = [] {
    const auto layout = std::make_unique<ORVANTE>();
    return std::vector<std::size_t>{ORVANTE_VARIABLES(DEBUGGER_HOST_OFFSET_)};
  }();
  return rows;
}
#undef DEBUGGER_HOST_OFFSET_

inline uint32_t indexOf(const std::string& name) {
  const auto& rows = variables();
  for (uint32_t i = 0; i < rows.size(); ++i)
    if (name == rows[i].name) return i;
  ADD_FAILURE() << "no variable " << name;
  return 0;
}

// One collected buffer, copied out of the module before it is given back.
struct Trace {
  int result = -1;
  uint32_t tick = 0;
  uint32_t size = 0;
  std::vector<uint8_t> data;
};

// Decodes a buffer by the list of registered indices (ascending) into one record per index.
inline std::vector<std::vector<uint8_t>> decode(const Trace& trace,
                                                const std::vector<uint32_t>& registered) {
  std::vector<std::vector<uint8_t>> records;
  std::size_t at = 0;
  for (uint32_t index : registered) {
    const uint32_t size = variables()[index].size;  // no STRING in this program
    if (at + size > trace.data.size()) break;
    records.emplace_back(trace.data.begin() + at, trace.data.begin() + at + size);
    at += size;
  }
  return records;
}

template <class T>
T as(const std::vector<uint8_t>& record) {
  T v{};
  EXPECT_EQ(record.size(), sizeof(T));
  std::memcpy(&v, record.data(), std::min(sizeof(T), record.size()));
  return v;
}

class Module : public ::testing::Test {
 protected:
  static constexpr auto kWait = std::chrono::seconds(20);

  void SetUp() override {
    handle_ = dlopen(ORVANTE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    resolve(startPLC, "startPLC");
    resolve(stopPLC, "stopPLC");
    resolve(GetDebugData, "GetDebugData");
    resolve(FreeDebugData, "FreeDebugData");
    resolve(RegisterDebugVariable, "RegisterDebugVariable");
    resolve(ResetDebugVariables, "ResetDebugVariables");
    resolve(suspendDebug, "suspendDebug");
    resolve(resumeDebug, "resumeDebug");
    resolve(tick, "__tick");
    resolve(debug_buffer, "debug_buffer");
    resolve(program_, "RES0__INSTANCE0");
  }

  void TearDown() override {
    if (stopPLC) stopPLC();
    if (pending_.valid()) pending_.wait();
  }

  template <class T>
  void resolve(T*& out, const char* name) {
    out = reinterpret_cast<T*>(dlsym(handle_, name));
    ASSERT_NE(out, nullptr) << name;
  }

  void start() { ASSERT_EQ(startPLC(0, nullptr), 0); }
  void enableTracing() {
    suspendDebug(0);
    resumeDebug();
  }

  // Starts one GetDebugData on a helper thread; the result is taken by finish().
  void beginCollect() {
    pending_ = std::async(std::launch::async, [this] {
      Trace t;
      void* buffer = nullptr;
      t.result = GetDebugData(&t.tick, &t.size, &buffer);
      if (t.result == 0) {
        auto* bytes = static_cast<const uint8_t*>(buffer);
        t.data.assign(bytes, bytes + t.size);
      }
      return t;
    });
  }
  // True when the pending GetDebugData has returned within `limit`.
  bool returnsWithin(std::chrono::milliseconds limit) {
    return pending_.wait_for(limit) == std::future_status::ready;
  }
  std::optional<Trace> finish(std::chrono::milliseconds limit = kWait) {
    if (!returnsWithin(limit)) return std::nullopt;
    return pending_.get();
  }
  // GetDebugData with a time limit; nullopt when it did not return in time.
  std::optional<Trace> collect(std::chrono::milliseconds limit = kWait) {
    beginCollect();
    return finish(limit);
  }
  // Collects and gives back buffers until pred accepts one (or the limit passes).
  template <class Pred>
  std::optional<Trace> collectUntil(Pred pred, std::chrono::milliseconds limit = kWait) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto t = collect(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!t || t->result != 0) return std::nullopt;
      FreeDebugData();
      if (pred(*t)) return t;
    }
    return std::nullopt;
  }

  void registerAll() {
    for (uint32_t i = 0; i < variables().size(); ++i) RegisterDebugVariable(i, nullptr);
  }
  template <class T>
  void force(const std::string& name, T value) {
    RegisterDebugVariable(indexOf(name), &value);
  }

  uint32_t currentTick() const { return __atomic_load_n(tick, __ATOMIC_ACQUIRE); }

  // The value in a variable's cell in the loaded module, read as the host sees it (a TIME-like
  // value as two 32-bit halves, each read atomically: whole only while no cycle writes it).
  const void* cellOf(const std::string& name) const { return program_ + cellOffsets()[indexOf(name)]; }
  template <class T>
  T cellValue(const std::string& name) const {
    const auto* cell = static_cast<const T*>(cellOf(name));
    if constexpr (std::is_same_v<T, IEC_TIME>)
      return IEC_TIME{__atomic_load_n(&cell->tv_sec, __ATOMIC_RELAXED), __atomic_load_n(&cell->tv_nsec, __ATOMIC_RELAXED)};
    else
      return __atomic_load_n(cell, __ATOMIC_RELAXED);
  }
  // A TIME-like cell on a 4-byte boundary: no single access reads or writes it whole.
  bool isSplit(const std::string& name) const {
    return reinterpret_cast<std::uintptr_t>(cellOf(name)) % 8 != 0;
  }

  int (*startPLC)(int, char**) = nullptr;
  void (*stopPLC)(void) = nullptr;
  int (*GetDebugData)(uint32_t*, uint32_t*, void**) = nullptr;
  int (*FreeDebugData)(void) = nullptr;
  void (*RegisterDebugVariable)(uint32_t, void*) = nullptr;
  void (*ResetDebugVariables)(void) = nullptr;
  int (*suspendDebug)(int) = nullptr;
  int (*resumeDebug)(void) = nullptr;
  uint32_t* tick = nullptr;
  uint8_t* debug_buffer = nullptr;

 private:
  uint8_t* program_ = nullptr;  // RES0__INSTANCE0
  void* handle_ = nullptr;
  // The retain files live in the working directory: each test gets its own, left after TearDown.
  orvante::test::ScratchDir scratch_{"orvante-debugger-"};
  std::future<Trace> pending_;
};

}  // namespace debugger_host
