// The module's C ABI as the host uses it: the exported functions and data that the host finds
// by name in liborvante.so (dlopen/dlsym), and nothing else of the module. Loaded once on the
// main thread; the table is read-only afterwards, so every host thread may use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <optional>
#include <string>

namespace host {

struct ModuleApi {
  // Lifecycle.
  int (*startPLC)(int argc, char** argv) = nullptr;
  void (*stopPLC)() = nullptr;
  // Tracing and forcing.
  void (*RegisterDebugVariable)(uint32_t index, void* force) = nullptr;
  void (*ResetDebugVariables)() = nullptr;
  int (*suspendDebug)(int disable) = nullptr;
  int (*resumeDebug)() = nullptr;
  int (*GetDebugData)(uint32_t* tick, uint32_t* size, void** buffer) = nullptr;
  int (*FreeDebugData)() = nullptr;
  // Log rings.
  int (*LogMessage)(uint32_t level, const char* buf, uint32_t size) = nullptr;
  uint32_t (*GetLogCount)(uint32_t level) = nullptr;
  uint32_t (*GetLogMessage)(uint32_t level, uint32_t msgId, char* buf, uint32_t maxSize, uint32_t* tick,
                            uint32_t* sec, uint32_t* nsec) = nullptr;
  // What the simulation drives on its own clock, instead of the cycle thread.
  void (*config_init__)() = nullptr;
  void (*config_run__)(uint32_t tick) = nullptr;
  void (*for_each_variable_do)(void (*fn)(void* entry)) = nullptr;  // __for_each_variable_do
  void* (*UnpackVar)(void* entry, void** realOut, uint8_t* flagsOut) = nullptr;
  // The Python bridge's host side (absent in a module without the bridge).
  char* (*PythonIterator)(char* reply, void** identity) = nullptr;
  // Exported data.
  char** PLC_ID = nullptr;
  uint32_t* tick = nullptr;         // __tick
  int32_t* currentTime = nullptr;   // __CURRENT_TIME: tv_sec, tv_nsec
  uint64_t* tickTime = nullptr;     // common_ticktime__, ns
};

// An open module: the dlopen handle and its table (null for names the module lacks: the caller
// checks with missing() what its mode needs). The module stays loaded until the object
// is destroyed (normally at the end of main).
class LoadedModule {
 public:
  static std::optional<LoadedModule> open(const std::filesystem::path& path, std::string* error);
  LoadedModule(LoadedModule&& other) noexcept
      : handle_(other.handle_), api_(other.api_), missing_(std::move(other.missing_)) {
    other.handle_ = nullptr;
  }
  LoadedModule& operator=(LoadedModule&&) = delete;
  ~LoadedModule();
  const ModuleApi& api() const { return api_; }
  // The names among `names` that the module does not export, comma-separated; empty if none.
  std::string missing(std::initializer_list<const char*> names) const;
  // What a real-time run and a simulation need of the module.
  static constexpr std::initializer_list<const char*> kRealTimeNames = {
      "startPLC", "stopPLC", "RegisterDebugVariable", "ResetDebugVariables", "suspendDebug", "resumeDebug",
      "GetDebugData", "FreeDebugData", "PLC_ID", "__tick", "__CURRENT_TIME", "common_ticktime__"};
  static constexpr std::initializer_list<const char*> kSimulationNames = {
      "RegisterDebugVariable", "ResetDebugVariables", "config_init__", "config_run__", "__for_each_variable_do",
      "UnpackVar", "__tick", "__CURRENT_TIME", "common_ticktime__"};
  static constexpr std::initializer_list<const char*> kLogNames = {"LogMessage", "GetLogCount", "GetLogMessage"};

 private:
  LoadedModule() = default;
  void* handle_ = nullptr;
  ModuleApi api_;
  std::set<std::string> missing_;
};

}  // namespace host
