// Loads liborvante.so with dlopen, as a host does, and looks up its exported names.
// Used by the integration tests and anything else that must see the module only through its
// C ABI. One test thread creates and destroys a loader; lookups may come from any thread.
#pragma once

#include <string>

namespace orvante::test {

class ModuleLoader {
 public:
  // dlopen(path) with RTLD_NOW | RTLD_LOCAL; a load failure fails the current test loudly
  // (gtest failure plus an exception, so the test body stops).
  explicit ModuleLoader(std::string path = ORVANTE_MODULE_PATH);
  ~ModuleLoader();  // dlclose
  ModuleLoader(const ModuleLoader&) = delete;
  ModuleLoader& operator=(const ModuleLoader&) = delete;

  // The exported function `name` as type F (a function type: fn<int(int, char**)>("startPLC")).
  template <class F>
  F* fn(const char* name) const {
    return reinterpret_cast<F*>(lookup(name));
  }
  // The exported data object `name` as T (data<uint32_t>("__tick")).
  template <class T>
  T* data(const char* name) const {
    return static_cast<T*>(lookup(name));
  }

  // dlsym(name); a missing name fails the current test loudly, as above.
  void* lookup(const char* name) const;
  // dlsym(name) without failing: null when the module does not export it.
  void* find(const char* name) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
};

}  // namespace orvante::test
