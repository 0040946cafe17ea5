// dlopen/dlsym of the module (see module_api.h). Main thread only.
#include "host/module/module_api.h"

#include <dlfcn.h>


namespace host {

// Turns a shared library into a table of callable pointers. Opening loads the file, then looks up
// each exported name and stores its address in the matching table slot. A name the library lacks
// leaves a null slot and is recorded, so opening still succeeds and the caller asks afterwards
// which names it needs are absent. The destructor unloads the library, which makes the pointers in
// copies of the table invalid too.
std::optional<LoadedModule> LoadedModule::open(const std::filesystem::path& path, std::string* error) {
  LoadedModule module;
  module.handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module.handle_) {
    const char* why = dlerror();
    if (error) *error = "cannot load " + path.string() + ": " + (why ? why : "unknown error");
    return std::nullopt;
  }
  auto bind = [&](auto& slot, const char* name) {
    // The lookup yields an untyped pointer; the cast takes its type from the slot, so one lambda
    // serves functions and data.
    void* symbol = dlsym(module.handle_, name);
    if (!symbol) module.missing_.insert(name);
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  ModuleApi& a = module.api_;
  bind(a.startPLC, "startPLC");
  bind(a.stopPLC, "stopPLC");
  bind(a.RegisterDebugVariable, "RegisterDebugVariable");
  bind(a.ResetDebugVariables, "ResetDebugVariables");
  bind(a.suspendDebug, "suspendDebug");
  bind(a.resumeDebug, "resumeDebug");
  bind(a.GetDebugData, "GetDebugData");
  bind(a.FreeDebugData, "FreeDebugData");
  bind(a.LogMessage, "LogMessage");
  bind(a.GetLogCount, "GetLogCount");
  bind(a.GetLogMessage, "GetLogMessage");
  bind(a.config_init__, "config_init__");
  bind(a.config_run__, "config_run__");
  bind(a.for_each_variable_do, "__for_each_variable_do");
  bind(a.UnpackVar, "UnpackVar");
  bind(a.PythonIterator, "PythonIterator");
  bind(a.PLC_ID, "PLC_ID");
  bind(a.tick, "__tick");
  bind(a.currentTime, "__CURRENT_TIME");
  bind(a.tickTime, "common_ticktime__");
  return module;
}

std::string LoadedModule::missing(std::initializer_list<const char*> names) const {
  std::string list;
  for (const char* n : names) {
    // Matches exported spellings such as "__tick", not the field name "tick".
    if (missing_.count(n)) list += (list.empty() ? "" : ", ") + std::string(n);
  }
  return list;
}

LoadedModule::~LoadedModule() {
  // Null after a failed load or a move, so the library is closed once.
  if (handle_) dlclose(handle_);
}

}  // namespace host
