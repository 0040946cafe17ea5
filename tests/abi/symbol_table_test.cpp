// The module's dynamic symbol table against the exported-name contract: the union of the
// name lists in tests/abi/exported/*.txt (one name per line, one file per subsystem).
// Single-threaded; reads the built liborvante.so with nm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Names the toolchain itself adds to a shared object in sanitizer builds; they are not part
// of the module's ABI.
bool isToolchainSymbol(const std::string& name) {
  static const char* const prefixes[] = {"__odr_asan_gen_", "__odr_asan.", "__asan_", "__ubsan_", "__tsan_",
                                         "__sanitizer_", "__lsan_"};
  return std::any_of(std::begin(prefixes), std::end(prefixes),
                     [&](const char* p) { return name.rfind(p, 0) == 0; });
}

// name -> nm type letter of every defined dynamic symbol of the module.
std::map<std::string, char> exportedSymbols() {
  std::string command = std::string("nm -D --defined-only '") + ORVANTE_MODULE_PATH + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  std::map<std::string, char> symbols;
  if (pipe == nullptr) return symbols;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // "<address> <type> <name>"
    char address[64], type[8], name[900];
    if (std::sscanf(line, "%63s %7s %899s", address, type, name) != 3) continue;
    std::string n = name;
    if (auto at = n.find('@'); at != std::string::npos) n.resize(at);  // version suffix
    if (!isToolchainSymbol(n)) symbols[n] = type[0];
  }
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return symbols;
}

struct Contract {
  std::set<std::string> names;
  std::vector<std::string> duplicates;  // "name (file)"
};

Contract contractNames() {
  Contract contract;
  std::filesystem::path dir = std::filesystem::path(ORVANTE_SOURCE_DIR) / "tests/abi/exported";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".txt") continue;
    std::ifstream in(entry.path());
    std::string name;
    while (std::getline(in, name)) {
      name.erase(name.find_last_not_of(" \t\r") + 1);
      if (name.empty()) continue;
      if (!contract.names.insert(name).second)
        contract.duplicates.push_back(name + " (" + entry.path().filename().string() + ")");
    }
  }
  return contract;
}

TEST(SymbolTable, ExportsExactlyTheContractNames) {
  std::map<std::string, char> symbols = exportedSymbols();
  Contract contract = contractNames();
  ASSERT_FALSE(contract.names.empty());
  EXPECT_TRUE(contract.duplicates.empty())
      << "listed twice: " << ::testing::PrintToString(contract.duplicates);

  std::vector<std::string> unexpected, missing;
  for (const auto& [name, type] : symbols)
    if (!contract.names.count(name)) unexpected.push_back(name);
  for (const std::string& name : contract.names)
    if (!symbols.count(name)) missing.push_back(name);
  EXPECT_TRUE(unexpected.empty()) << "exported but not in the contract: "
                                  << ::testing::PrintToString(unexpected);
  EXPECT_TRUE(missing.empty()) << "in the contract but not exported: "
                               << ::testing::PrintToString(missing);
}

TEST(SymbolTable, NoCxxSymbolLeaks) {
  for (const auto& [name, type] : exportedSymbols())
    EXPECT_NE(name.rfind("_Z", 0), 0u) << "mangled C++ name exported: " << name;
}

TEST(SymbolTable, EveryExportIsAFunctionOrADataObject) {
  // T: code; B/D/R: data. Anything else (weak, unique, indirect) would surprise a host.
  for (const auto& [name, type] : exportedSymbols())
    EXPECT_NE(std::string("TBDR").find(type), std::string::npos)
        << name << " has symbol type " << type;
}

}  // namespace
