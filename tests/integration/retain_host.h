// Helpers of the retain integration tests: the module loaded with dlopen as a host loads it,
// the 28 retained edge memories read and forced through the exported variable table, and an
// independent reader of the retain files (bitwise CRC-32, not the module's table).
// Threads: the test's own thread, and in the crash test a forked child that runs the module.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace retain_host {

struct IecTime {
  int32_t tv_sec;
  int32_t tv_nsec;
};
struct Entry;  // dbgvardsc_entry, opaque here

// Debug indices of the 28 retained edge memories, in table (and file) order.
constexpr std::array<uint32_t, 28> kRetained = {82,  117, 130, 139, 148, 157, 166, 175, 184, 193,
                                                202, 209, 214, 219, 224, 229, 234, 239, 244, 249,
                                                254, 259, 264, 269, 274, 279, 284, 290};
constexpr uint32_t kVariables = 294;
constexpr uint32_t kLogWarning = 1;

// The exported names a host uses, found with dlsym.
struct Module {
  void* handle = nullptr;
  char** PLC_ID = nullptr;
  int (*startPLC)(int, char**) = nullptr;
  void (*stopPLC)() = nullptr;
  int (*init)(int, char**) = nullptr;
  void (*RegisterDebugVariable)(uint32_t, void*) = nullptr;
  void (*ResetDebugVariables)() = nullptr;
  uint32_t (*GetLogCount)(uint32_t) = nullptr;
  uint32_t (*GetLogMessage)(uint32_t, uint32_t, char*, uint32_t, uint32_t*, uint32_t*, uint32_t*) =
      nullptr;
  void (*forEachVariable)(void (*)(Entry*)) = nullptr;
  void* (*UnpackVar)(Entry*, void**, uint8_t*) = nullptr;
  int (*suspendDebug)(int) = nullptr;
  int (*resumeDebug)() = nullptr;
  int (*GetDebugData)(uint32_t*, uint32_t*, void**) = nullptr;
  int (*FreeDebugData)() = nullptr;
  uint64_t* common_ticktime = nullptr;

  template <class T>
  void find(T& out, const char* name) {
    out = reinterpret_cast<T>(dlsym(handle, name));
  }
  // Loads the module; returns false (with the reason in error) when a name is missing.
  bool load(std::string* error) {
    handle = dlopen(ORVANTE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      *error = dlerror();
      return false;
    }
    find(PLC_ID, "PLC_ID");
    find(startPLC, "startPLC");
    find(stopPLC, "stopPLC");
    find(init, "__init");
    find(RegisterDebugVariable, "RegisterDebugVariable");
    find(ResetDebugVariables, "ResetDebugVariables");
    find(GetLogCount, "GetLogCount");
    find(GetLogMessage, "GetLogMessage");
    find(forEachVariable, "__for_each_variable_do");
    find(UnpackVar, "UnpackVar");
    find(suspendDebug, "suspendDebug");
    find(resumeDebug, "resumeDebug");
    find(GetDebugData, "GetDebugData");
    find(FreeDebugData, "FreeDebugData");
    find(common_ticktime, "common_ticktime__");
    if (!PLC_ID || !startPLC || !stopPLC || !init || !RegisterDebugVariable || !GetLogCount ||
        !GetLogMessage || !forEachVariable || !UnpackVar || !suspendDebug || !resumeDebug ||
        !GetDebugData || !FreeDebugData || !common_ticktime || !ResetDebugVariables) {
      *error = "a name is missing from the module";
      return false;
    }
    return true;
  }

  // The value addresses of all variables, by debug index (the table has no unknown entry).
  std::vector<uint8_t*> valueAddresses() {
    static std::vector<Entry*>* entries;
    std::vector<Entry*> collected;
    entries = &collected;
    forEachVariable([](Entry* e) { entries->push_back(e); });
    std::vector<uint8_t*> out;
    for (Entry* e : collected) {
      void* real = nullptr;
      uint8_t flags = 0;
      UnpackVar(e, &real, &flags);
      out.push_back(static_cast<uint8_t*>(real));
    }
    return out;
  }

  // The 28 retained values as they stand now (call only while no cycle runs).
  std::array<uint8_t, 28> retained() {
    std::vector<uint8_t*> values = valueAddresses();
    std::array<uint8_t, 28> out{};
    for (size_t i = 0; i < kRetained.size(); ++i)
      out[i] = kRetained[i] < values.size() ? *values[kRetained[i]] : 0xEE;
    return out;
  }
};

// ---- the files, read independently of the module --------------------------------------

inline uint32_t bitwiseCrc(const uint8_t* p, size_t n) {
  uint32_t reg = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    reg ^= p[i];
    for (int k = 0; k < 8; ++k) reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1u)));
  }
  return ~reg;
}

inline std::optional<std::vector<uint8_t>> readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The 28 values of a complete file of this program (40 + N bytes, its checksum right, the
// given hash), or nothing.
inline std::optional<std::array<uint8_t, 28>> completeValues(const std::string& name,
                                                            const std::vector<uint8_t>& hash) {
  auto f = readFile(name);
  const size_t n = hash.size();
  if (!f || f->size() != 40 + n) return std::nullopt;
  auto le = [&](size_t at) {
    return uint32_t{(*f)[at]} | uint32_t{(*f)[at + 1]} << 8 | uint32_t{(*f)[at + 2]} << 16 |
           uint32_t{(*f)[at + 3]} << 24;
  };
  if (le(0) != 28 || le(4) != n || !std::equal(hash.begin(), hash.end(), f->begin() + 8))
    return std::nullopt;
  if (bitwiseCrc(f->data(), f->size() - 4) != le(f->size() - 4)) return std::nullopt;
  std::array<uint8_t, 28> v{};
  std::copy(f->begin() + 8 + n, f->begin() + 36 + n, v.begin());
  return v;
}

}  // namespace retain_host
