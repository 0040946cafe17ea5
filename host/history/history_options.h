// The history's options of orvante-host: what is recorded, how long and how much is kept, and
// the offline export. Declared on the host's CLI11 app; main thread only, before the start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace host::history {

struct HistoryOptions {
  std::vector<std::string> vars;  // --history-vars; empty: kDefaultHistoryVariables
  int64_t days = 90;              // --history-days
  int64_t maxMb = 256;            // --history-max-mb
  bool off = false;               // --no-history
  std::string exportFile;         // --history-export FILE.csv
  std::string from, to;           // --from, --to (for the export)
};

void addHistoryOptions(CLI::App& app, HistoryOptions& o);

}  // namespace host::history
