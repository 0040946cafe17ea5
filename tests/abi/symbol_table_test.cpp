// The module's dynamic symbol table against the exported-name contract: the union of the
// name lists in tests/abi/exported/*.txt (one name per line, one file per subsystem), and
// against the declarations of the public header include/orvante/orvante.h.
// Single-threaded; reads the built liborvante.so with nm (the build makes the library before
// this program, tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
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

// What identifies one version of the library file: a relink replaces or rewrites it.
struct FileVersion {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type written{};
  bool operator==(const FileVersion&) const = default;
};

std::optional<FileVersion> versionOf(const std::string& path) {
  std::error_code ec;
  FileVersion v;
  v.size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  v.written = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return v;
}

struct NmListing {
  std::map<std::string, char> symbols;  // name -> nm type letter
  int status = -1;                      // pclose result; 0 when nm succeeded
};

NmListing runNm(const std::string& path) {
  NmListing listing;
  std::string command = "nm -D --defined-only '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return listing;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // "<address> <type> <name>"
    char address[64], type[8], name[900];
    if (std::sscanf(line, "%63s %7s %899s", address, type, name) != 3) continue;
    std::string n = name;
    if (auto at = n.find('@'); at != std::string::npos) n.resize(at);  // version suffix
    if (!isToolchainSymbol(n)) listing.symbols[n] = type[0];
  }
  listing.status = ::pclose(pipe);
  return listing;
}

// name -> nm type letter of every defined dynamic symbol of the module. A build of the same
// tree running meanwhile (another developer's, a benchmark script's) may relink the library
// while nm reads it: nm then finds no file, a partial one, or one that the linker is still
// filling in place. A listing is therefore taken only when nm succeeded twice in a row on an
// unchanged file with the same result; a library that is broken for good still fails below.
std::map<std::string, char> exportedSymbols() {
  const std::string path = ORVANTE_MODULE_PATH;
  std::optional<NmListing> previous;
  NmListing listing;
  for (int attempt = 0; attempt < 40; ++attempt) {
    const std::optional<FileVersion> before = versionOf(path);
    listing = runNm(path);
    const std::optional<FileVersion> after = versionOf(path);
    const bool whole = listing.status == 0 && before && after && *before == *after;
    if (whole && previous && previous->symbols == listing.symbols) break;
    if (whole) {
      previous = listing;
    } else {
      previous.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));  // let the relink finish
    }
  }
  EXPECT_EQ(listing.status, 0) << "nm -D --defined-only " << path;
  return listing.symbols;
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

// The names the public header declares with ORVANTE_API: name -> true for a function.
std::map<std::string, bool> headerDeclarations() {
  std::ifstream in(std::filesystem::path(ORVANTE_SOURCE_DIR) / "include/orvante/orvante.h");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(text.empty()) << "include/orvante/orvante.h not read";
  // Comments out first, so that a name in a comment never counts.
  text = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
  std::map<std::string, bool> names;
  const std::string marker = "ORVANTE_API ";
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    if (at > 0 && text[at - 1] != '\n') continue;  // "#define ORVANTE_API extern"
    const std::size_t end = text.find(';', at);
    if (end == std::string::npos) break;
    const std::string declaration = text.substr(at + marker.size(), end - at - marker.size());
    // The declared name: the last identifier before the first '(' (a function) or '[' or the end.
    const std::size_t cut = declaration.find_first_of("([");
    const bool function = cut != std::string::npos && declaration[cut] == '(';
    std::smatch m;
    const std::string head = declaration.substr(0, cut);
    if (std::regex_search(head, m, std::regex(R"(([A-Za-z_][A-Za-z_0-9]*)\s*$)")))
      names[m[1]] = function;
    else
      ADD_FAILURE() << "no name in: " << declaration;
  }
  return names;
}

TEST(SymbolTable, PublicHeaderDeclaresExactlyTheExports) {
  const std::map<std::string, char> symbols = exportedSymbols();
  const std::map<std::string, bool> declared = headerDeclarations();
  ASSERT_FALSE(symbols.empty());
  std::vector<std::string> undeclared, absent, wrongKind;
  for (const auto& [name, type] : symbols) {
    auto it = declared.find(name);
    if (it == declared.end()) undeclared.push_back(name);
    else if (it->second != (type == 'T')) wrongKind.push_back(name);
  }
  for (const auto& [name, function] : declared)
    if (!symbols.count(name)) absent.push_back(name);
  EXPECT_TRUE(undeclared.empty()) << "exported but not in orvante.h: " << ::testing::PrintToString(undeclared);
  EXPECT_TRUE(absent.empty()) << "in orvante.h but not exported: " << ::testing::PrintToString(absent);
  EXPECT_TRUE(wrongKind.empty()) << "a function in one and data in the other: " << ::testing::PrintToString(wrongKind);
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
