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

// The public header's records and function-pointer types, in a namespace of their own: a host
// unit may also see the program's own records (through the variable table), which the header
// declares again for C hosts. Its standard headers are included above, so including it inside
// the namespace adds only its own names; ORVANTE_NAMES_AS_TYPES keeps it from declaring the
// module's functions and objects a second time.
#include <cstddef>
#include <cstdio>
namespace orvante_abi {
#define ORVANTE_NAMES_AS_TYPES
#include "orvante/orvante.h"
#undef ORVANTE_NAMES_AS_TYPES
}  // namespace orvante_abi

namespace host {

struct ModuleApi {
  // Lifecycle.
  orvante_abi::orvante_startPLC_fn startPLC = nullptr;
  orvante_abi::orvante_stopPLC_fn stopPLC = nullptr;
  // Tracing and forcing.
  orvante_abi::orvante_RegisterDebugVariable_fn RegisterDebugVariable = nullptr;
  orvante_abi::orvante_ResetDebugVariables_fn ResetDebugVariables = nullptr;
  orvante_abi::orvante_suspendDebug_fn suspendDebug = nullptr;
  orvante_abi::orvante_resumeDebug_fn resumeDebug = nullptr;
  orvante_abi::orvante_GetDebugData_fn GetDebugData = nullptr;
  orvante_abi::orvante_FreeDebugData_fn FreeDebugData = nullptr;
  // Log rings.
  orvante_abi::orvante_LogMessage_fn LogMessage = nullptr;
  orvante_abi::orvante_GetLogCount_fn GetLogCount = nullptr;
  orvante_abi::orvante_GetLogMessage_fn GetLogMessage = nullptr;
  // What the simulation drives on its own clock, instead of the cycle thread.
  orvante_abi::orvante_config_init___fn config_init__ = nullptr;
  orvante_abi::orvante_config_run___fn config_run__ = nullptr;
  orvante_abi::orvante___for_each_variable_do_fn for_each_variable_do = nullptr;  // __for_each_variable_do
  orvante_abi::orvante_UnpackVar_fn UnpackVar = nullptr;
  // The Python bridge's host side (absent in a module without the bridge).
  orvante_abi::orvante_PythonIterator_fn PythonIterator = nullptr;
  // Exported data.
  char** PLC_ID = nullptr;
  uint32_t* tick = nullptr;          // __tick
  orvante_abi::IEC_TIME* currentTime = nullptr;   // __CURRENT_TIME
  uint64_t* tickTime = nullptr;      // common_ticktime__, ns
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
