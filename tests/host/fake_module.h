// A small stand-in for the module's tracing ABI: cells with trace/force flags and a publisher
// that fills a buffer the way a trace pass does (flagged cells in index order). Single-threaded;
// one instance at a time (the C callbacks reach it through a global).
#pragma once

#include <cstring>
#include <vector>

#include "host/module/module_api.h"
#include "host/module/variable_catalog.h"

namespace host::testing {

struct FakeModule {
  explicit FakeModule(const VariableCatalog& catalog) : catalog(catalog), cells(catalog.size()), flags(catalog.size()) {
    current = this;
    api.RegisterDebugVariable = [](uint32_t index, void* force) {
      FakeModule& m = *current;
      m.calls.push_back(force ? "force " + m.catalog.at(index).name : "trace " + m.catalog.at(index).name);
      if (index >= m.cells.size()) return;
      m.flags[index] |= force ? 3 : 1;
      if (force) std::memcpy(m.cells[index].bytes.data(), force, storedSize(m.catalog.at(index).type));
    };
    api.ResetDebugVariables = [] {
      current->calls.push_back("reset");
      for (auto& f : current->flags) f = 0;
    };
    api.suspendDebug = [](int) {
      ++current->brackets;
      return 0;
    };
    api.resumeDebug = [] { return 0; };
  }
  ~FakeModule() { current = nullptr; }

  // The program writes a value unless the cell is forced.
  void write(uint32_t index, const Value& v) {
    if (!(flags[index] & 2)) cells[index] = v;
  }
  std::vector<uint8_t> publish() const {
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < cells.size(); ++i) {
      if (!(flags[i] & 1)) continue;
      const IecType t = catalog.at(i).type;
      const std::size_t n = t == IecType::STRING ? 1u + cells[i].bytes[0] : storedSize(t);
      out.insert(out.end(), cells[i].bytes.begin(), cells[i].bytes.begin() + static_cast<long>(n));
    }
    return out;
  }
  bool traced(uint32_t i) const { return flags[i] & 1; }
  bool forced(uint32_t i) const { return flags[i] & 2; }

  const VariableCatalog& catalog;
  std::vector<Value> cells;
  std::vector<uint8_t> flags;
  std::vector<std::string> calls;
  int brackets = 0;
  ModuleApi api;
  static inline FakeModule* current = nullptr;
};

}  // namespace host::testing
