// The outputs' labels (see output_labels.h). Main thread while loading; any thread reads.
#include "host/module/output_labels.h"

#include <fstream>
#include <sstream>

#include "application/orvante_plant.h"
#include "host/module/text_fields.h"

namespace host {
namespace {

// Holds a map from variable name to display label, filled with defaults by the constructor and
// then overridden from text. Loading reads the whole file and hands it to the parser, which starts
// from a fresh set of defaults and stops at the first bad line, so a caller gets a complete set or
// none. Both need a non-null error pointer, since failures write through it unchecked.
constexpr std::size_t kLongestLabel = 80;

}  // namespace

OutputLabels::OutputLabels() {
  // "Output 1".. for the supply outputs in the program's order; the lamps by what they are.
  namespace plant = orvante::plant;
  // Numbering starts at 1: the output at index 0 becomes "Output 1".
  for (std::size_t i = 0; i < plant::kSupplyOutputs.size(); ++i)
    labels_.emplace(std::string(plant::kSupplyOutputs[i]), "Output " + std::to_string(i + 1));
  labels_.emplace(std::string(plant::kLamps[0]), "Supply lamp");
  labels_.emplace(std::string(plant::kLamps[1]), "Status lamp");
}

std::optional<OutputLabels> OutputLabels::parse(std::string_view text, const VariableCatalog& catalog, std::string* error) {
  OutputLabels labels;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // A last line without a newline leaves nothing to read, which ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++lineNumber;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t gap = line.find_first_of(" \t");
    const std::string_view name = line.substr(0, gap);
    const std::string_view label = gap == std::string_view::npos ? std::string_view{} : trim(line.substr(gap));
    const std::string where = "line " + std::to_string(lineNumber) + ": ";
    const Variable* v = catalog.find(name);
    if (!v) {
      *error = where + "unknown variable '" + std::string(name) + "'";
      return std::nullopt;
    }
    if (label.empty()) {
      *error = where + "no label after " + v->name + " (NAME label text)";
      return std::nullopt;
    }
    if (label.size() > kLongestLabel) {
      *error = where + "the label of " + v->name + " is longer than " + std::to_string(kLongestLabel) + " characters";
      return std::nullopt;
    }
    // Keyed by the catalog's spelling, which label() expects. Assignment replaces a default or an
    // earlier line for the same variable, so the last line wins.
    labels.labels_[v->name] = std::string(label);
  }
  return labels;
}

std::optional<OutputLabels> OutputLabels::load(const std::filesystem::path& path, const VariableCatalog& catalog,
                                               std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path.string();
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::optional<OutputLabels> labels = parse(text.str(), catalog, error);
  if (!labels) *error = path.string() + ": " + *error;
  return labels;
}

std::string OutputLabels::label(std::string_view name) const {
  auto it = labels_.find(std::string(name));
  return it == labels_.end() ? std::string{} : it->second;
}

}  // namespace host
