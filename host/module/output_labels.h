// What the program's outputs and lamps drive, in the plant's words ("Pump north field"): a
// default for each, replaced line by line from a labels file (--labels FILE), and shown by the
// console's variable list and the operator's page. Loaded on the main thread before the run;
// read-only afterwards, from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/module/variable_catalog.h"

namespace host {

class OutputLabels {
 public:
  // The defaults alone.
  OutputLabels();
  // The defaults, then the file's lines "NAME label text" (blank lines and '#' comments skipped).
  // nullopt and *error (with the line) for an unknown variable, a missing label or a label longer
  // than 80 characters.
  static std::optional<OutputLabels> parse(std::string_view text, const VariableCatalog& catalog, std::string* error);
  static std::optional<OutputLabels> load(const std::filesystem::path& path, const VariableCatalog& catalog,
                                          std::string* error);

  // The label of a variable (its name as the catalog spells it); empty when it has none.
  std::string label(std::string_view name) const;
  // By variable name, in name order.
  const std::map<std::string, std::string>& all() const { return labels_; }

 private:
  std::map<std::string, std::string> labels_;
};

}  // namespace host
