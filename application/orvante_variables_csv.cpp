// Build tool, not part of the module: writes the variables file "orvante-variables.csv" (one
// line per row: index,name,type) from the program's variable table, for hosts that decode
// traces and force by name. Runs once per build, single-threaded. (A .cc file, so that the
// module's glob of application/*.cpp leaves it out.)
#include <cstdio>
#include <string>

#include "application/orvante_variable_table.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.csv>\n", argv[0]);
    return 2;
  }
  // Written under a temporary name and renamed, so a failed run never leaves a partial file
  // that a later build step would take for complete.
  const std::string path = argv[1];
  const std::string temporary = path + ".tmp";
  std::FILE* out = std::fopen(temporary.c_str(), "w");
  if (!out) {
    std::perror(temporary.c_str());
    return 1;
  }
  bool ok = std::fprintf(out, "index,name,type\n") > 0;
  for (std::size_t i = 0; ok && i < orvante::kVariables.size(); ++i) {
    const auto& v = orvante::kVariables[i];
    const auto type = orvante::iecTypeName(v.type);
    ok = std::fprintf(out, "%zu,%.*s,%.*s\n", i, static_cast<int>(v.name.size()), v.name.data(),
                      static_cast<int>(type.size()), type.data()) > 0;
  }
  ok = (std::fclose(out) == 0) && ok;
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::perror(path.c_str());
    std::remove(temporary.c_str());
    return 1;
  }
  return 0;
}
