// dlopen/dlsym behind ModuleLoader; failures become gtest failures that stop the test.
// Threads: as ModuleLoader.
#include "tests/support/module_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace orvante::test {

ModuleLoader::ModuleLoader(std::string path) : path_(std::move(path)) {
  handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    std::string message = "cannot load " + path_ + ": " + (why ? why : "unknown error");
    ADD_FAILURE() << message;
    throw std::runtime_error(message);
  }
}

ModuleLoader::~ModuleLoader() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* ModuleLoader::find(const char* name) const {
  ::dlerror();
  return ::dlsym(handle_, name);
}

void* ModuleLoader::lookup(const char* name) const {
  void* address = find(name);
  if (address == nullptr) {
    std::string message = std::string("module ") + path_ + " does not export " + name;
    ADD_FAILURE() << message;
    throw std::runtime_error(message);
  }
  return address;
}

}  // namespace orvante::test
