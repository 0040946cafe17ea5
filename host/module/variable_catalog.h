// The host's knowledge of the program's variables: the variables file that the build writes next
// to the module ("index,name,type" lines), read once at start-up. Immutable after loading, so
// every host thread may read it without a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/module/value_codec.h"

namespace host {

struct Variable {
  uint32_t index;    // the debug index: the variable's row in the module's table
  std::string name;  // as the file spells it: a variable, or INSTANCE.MEMBER for a block's member
  IecType type;
};

class VariableCatalog {
 public:
  // Parses the file's text. A header line ("index,name,type"), blank lines and lines starting
  // with '#' are skipped. Rows must be numbered 0, 1, 2, ... in order, names unique
  // (case-insensitively, as IEC names are) and types known; otherwise nullopt and *error says
  // which line is wrong.
  static std::optional<VariableCatalog> parse(std::string_view text, std::string* error);
  static std::optional<VariableCatalog> load(const std::filesystem::path& path, std::string* error);

  // The variable of that name, ignoring case; null when there is none.
  const Variable* find(std::string_view name) const;
  const Variable& at(uint32_t index) const { return variables_[index]; }
  std::size_t size() const { return variables_.size(); }
  const std::vector<Variable>& variables() const { return variables_; }

  // Up to `limit` names that resemble `name` (same prefix or contain it), for error messages.
  std::vector<std::string> suggestions(std::string_view name, std::size_t limit) const;

 private:
  std::vector<Variable> variables_;
  std::unordered_map<std::string, uint32_t> byUpperName_;
};

std::string upperCase(std::string_view text);

}  // namespace host
