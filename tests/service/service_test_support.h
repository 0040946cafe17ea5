// What the service tests share: a fresh directory per test, the command line of a quiet host
// whose messages all go to standard error, and the stub module's path.
// Used by one test thread at a time.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"  // freshDirectory

namespace orvante::test {

inline const char* stubModule() { return ORVANTE_SERVICE_STUB; }
inline const char* variablesFile() { return ORVANTE_BINARY_DIR "/orvante-variables.csv"; }

// A real-time run on `stateDir`: CSV format and --quiet, so standard output stays empty and
// every message goes to standard error.
inline std::vector<std::string> hostArgs(const std::filesystem::path& stateDir, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--state-dir", stateDir.string(), "--plc-id", "0123456789ABCDEF",
                                   "--format",    "csv",             "--quiet",  "--no-python"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The same on the stub module (with the real variables file).
inline std::vector<std::string> stubArgs(const std::filesystem::path& stateDir, std::vector<std::string> more = {}) {
  std::vector<std::string> args = hostArgs(stateDir, {"--module", stubModule(), "--variables", variablesFile()});
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

}  // namespace orvante::test
