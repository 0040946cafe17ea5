// Reading the variables file (see variable_catalog.h). Runs once on the main thread.
#include "host/module/variable_catalog.h"

#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include "host/module/text_fields.h"

namespace host {
namespace {

// A trimmed text without the double quotes a spreadsheet may put around it.
std::string_view unquoted(std::string_view s) {
  // The size check keeps a lone quote from counting as both the opening and the closing one. The
  // inside is not trimmed again, so a name quoted with spaces around it fails validName.
  s = trim(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

// The fields of a row, each trimmed and unquoted.
std::vector<std::string_view> rowFields(std::string_view line) {
  std::vector<std::string_view> fields = splitFields(line);
  for (std::string_view& f : fields) f = unquoted(f);
  return fields;
}

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '[' || c == ']')) return false;
  }
  return true;
}

}  // namespace

std::string upperCase(std::string_view text) {
  std::string out(text);
  // toupper is undefined for negative char values, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<VariableCatalog> VariableCatalog::parse(std::string_view text, std::string* error) {
  VariableCatalog catalog;
  std::size_t lineNumber = 0;
  bool firstContent = true;
  auto bad = [&](const std::string& message) -> std::optional<VariableCatalog> {
    if (error) *error = "line " + std::to_string(lineNumber) + ": " + message;
    return std::nullopt;
  };
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; it then takes the whole rest, since remove_prefix must not
    // go past the end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view content = unquoted(line);
    if (content.empty() || content.front() == '#') continue;
    std::vector<std::string_view> fields = rowFields(line);
    // Only the first line with content can be a header, and it is one when its first field does
    // not start with a digit. A later row of that kind fails the index check below.
    const bool header = firstContent && !fields.empty() && !fields[0].empty() &&
                        !std::isdigit(static_cast<unsigned char>(fields[0][0]));
    firstContent = false;
    if (header) continue;
    if (fields.size() < 3) return bad("expected index,name,type");
    uint32_t index = 0;
    auto [ptr, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), index);
    // from_chars stops at the first non-digit, so the pointer check refuses "12x"; a number too
    // large for 32 bits sets ec.
    if (ec != std::errc() || ptr != fields[0].data() + fields[0].size()) return bad("index is not a number");
    // Keeps each variable's index equal to its position in variables_, which at() and find() rely
    // on. After rows 0 and 1, a row numbered 3 gives "index 3 where 2 was expected".
    if (index != catalog.variables_.size())
      return bad("index " + std::to_string(index) + " where " + std::to_string(catalog.variables_.size()) + " was expected");
    if (!validName(fields[1])) return bad("invalid variable name '" + std::string(fields[1]) + "'");
    std::optional<IecType> type = typeFromName(fields[2]);
    if (!type) return bad("unknown type '" + std::string(fields[2]) + "'");
    std::string upper = upperCase(fields[1]);
    // emplace leaves an existing entry alone and reports false, so "Pump" followed by "PUMP" is
    // refused.
    if (!catalog.byUpperName_.emplace(upper, index).second) return bad("duplicate name " + std::string(fields[1]));
    catalog.variables_.push_back(Variable{index, std::string(fields[1]), *type});
  }
  if (catalog.variables_.empty()) {
    if (error) *error = "no variables";
    return std::nullopt;
  }
  return catalog;
}

std::optional<VariableCatalog> VariableCatalog::load(const std::filesystem::path& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + path.string();
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string parseError;
  // The views that parse works on point into this temporary string, which lives until the call
  // ends; the catalog keeps its own copies of the names.
  std::optional<VariableCatalog> catalog = parse(text.str(), &parseError);
  if (!catalog && error) *error = path.string() + ": " + parseError;
  return catalog;
}

// Folds the name with the same upperCase that parse used for the keys. The pointer refers into
// variables_, so it must not outlive the catalog.
const Variable* VariableCatalog::find(std::string_view name) const {
  auto it = byUpperName_.find(upperCase(name));
  return it == byUpperName_.end() ? nullptr : &variables_[it->second];
}

std::vector<std::string> VariableCatalog::suggestions(std::string_view name, std::size_t limit) const {
  std::vector<std::string> out;
  const std::string wanted = upperCase(name);
  // An empty text is contained in every name and would otherwise match them all.
  if (wanted.empty()) return out;
  for (const Variable& v : variables_) {
    if (out.size() >= limit) break;
    const std::string upper = upperCase(v.name);
    // Containment counts in both directions: "pump" finds "PUMP1", and "PUMP1X" finds it too.
    if (upper.find(wanted) != std::string::npos || wanted.find(upper) != std::string::npos) out.push_back(v.name);
  }
  return out;
}

}  // namespace host
