// The Sparkplug metric map: parsing, checking and the built-in map (see metric_map.h).
// Start-up on the main thread; the lookups run on any thread.
#include "host/sparkplug/metric_map.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "application/orvante_plant.h"
#include "host/module/text_fields.h"
#include "host/trace/trace_watcher.h"

namespace host::sparkplug {

// The births and data announce this type, and setValue() and valueFor() choose the payload field
// by it, so a change here alters both directions at once.
DataType dataTypeOf(IecType type) {
  switch (type) {
    case IecType::BOOL: return DataType::Boolean;
    case IecType::SINT: return DataType::Int8;
    case IecType::INT: return DataType::Int16;
    case IecType::DINT: return DataType::Int32;
    case IecType::LINT: return DataType::Int64;
    case IecType::USINT:
    case IecType::BYTE: return DataType::UInt8;
    case IecType::UINT:
    case IecType::WORD: return DataType::UInt16;
    case IecType::UDINT:
    case IecType::DWORD: return DataType::UInt32;
    case IecType::ULINT:
    case IecType::LWORD: return DataType::UInt64;
    case IecType::REAL: return DataType::Float;
    case IecType::LREAL: return DataType::Double;
    case IecType::STRING: return DataType::String;
    case IecType::DATE:
    case IecType::DT: return DataType::DateTime;
    // TIME and TOD share Int64 with LINT, so the codec must also ask isTimeLike() to know whether
    // the number is milliseconds or a plain integer.
    case IecType::TIME:
    case IecType::TOD: return DataType::Int64;
  }
  return DataType::Int64;
}

// Returns the reason for a refusal, or nullopt once the metric is in. Duplicates are found by the
// variable's index, not by the text that named it.
std::optional<std::string> MetricMap::add(const Variable* variable, MetricAccess access, int line) {
  if (byVariable(variable->index)) return variable->name + " is a metric already";
  if (access == MetricAccess::Writable && upperCase(variable->name) == kClockVariable)
    return std::string(kClockVariable) + " is fed by the host's clock; map it ro";
  // The size is read before the vector grows, so the first metric gets alias 16 and the next 17.
  // byAlias() and MetricChanges rely on alias minus 16 being the position, so metrics must not be
  // removed or reordered.
  metrics_.push_back({variable, access, kFirstDeviceAlias + metrics_.size(), dataTypeOf(variable->type), line});
  return std::nullopt;
}

// Stops at the first bad line. The metrics keep pointers to the catalog's variables, so the
// catalog must outlive the map.
std::optional<MetricMap> MetricMap::parse(std::string_view text, const VariableCatalog& catalog, std::string* error) {
  MetricMap map;
  int lineNumber = 0;
  // Captures lineNumber by reference, so the message names the line being read at the time of the
  // call.
  auto refuse = [&](const std::string& why) {
    if (error) *error = "line " + std::to_string(lineNumber) + ": " + why;
    return std::nullopt;
  };
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = trim(text.substr(0, nl));
    // A last line without a newline uses up the rest of the text, while a final newline adds no
    // extra line.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Counted before blank lines and comments are skipped, so the number agrees with what an
    // editor shows.
    ++lineNumber;
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string_view> fields = splitFields(line);
    if (fields.size() != 2) return refuse("expected variable,access");
    const std::string_view name = fields[0];
    const std::string access = upperCase(fields[1]);
    // The header is accepted on any line and in any case. It must be tested before the lookup,
    // which would otherwise search for a variable of that name.
    if (upperCase(name) == "VARIABLE" && access == "ACCESS") continue;
    const Variable* v = catalog.find(name);
    if (!v) return refuse("unknown variable '" + std::string(name) + "'");
    if (access != "RO" && access != "RW") return refuse("unknown access '" + std::string(fields[1]) + "' (ro or rw)");
    if (auto why = map.add(v, access == "RW" ? MetricAccess::Writable : MetricAccess::ReadOnly, lineNumber))
      return refuse(*why);
  }
  if (map.metrics_.empty()) {
    if (error) *error = "no metric: expected lines variable,access";
    return std::nullopt;
  }
  return map;
}

std::optional<MetricMap> MetricMap::load(const std::string& path, const VariableCatalog& catalog, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + path;
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::optional<MetricMap> map = parse(text.str(), catalog, error);
  if (!map && error) *error = path + ": " + *error;
  return map;
}

MetricMap MetricMap::defaultMap(const VariableCatalog& catalog) {
  // What a central host follows of a station: the request it may give, the outputs it
  // switches, its modes and its counters. The lamps blink during the start-up delay, so they
  // would make a stream of data of their own: a map file names them when they are wanted.
  namespace plant = orvante::plant;
  // The order of the rows sets the aliases. With all ten variables in the catalog the manual
  // request is 16, the supply outputs 17 to 19, the modes 20 to 22 and the counters 23 to 25.
  static const std::pair<std::string_view, MetricAccess> rows[] = {
      {plant::kManualRequest, MetricAccess::Writable}, {plant::kSupplyOutputs[0], MetricAccess::ReadOnly},
      {plant::kSupplyOutputs[1], MetricAccess::ReadOnly},   {plant::kSupplyOutputs[2], MetricAccess::ReadOnly},
      {plant::kModes[0], MetricAccess::ReadOnly},      {plant::kModes[1], MetricAccess::ReadOnly},
      {plant::kModes[2], MetricAccess::ReadOnly},    {plant::kSupplyCycle, MetricAccess::ReadOnly},
      {plant::kRunsLeft, MetricAccess::ReadOnly},      {plant::kRunDuration, MetricAccess::ReadOnly},
  };
  MetricMap map;
  for (const auto& [name, access] : rows) {
    // A name the catalog lacks is passed over without an error, and the aliases after it move down
    // by one. A catalog with none of them gives an empty map.
    if (const Variable* v = catalog.find(name)) map.add(v, access, 0);
  }
  return map;
}

const Metric* MetricMap::byAlias(uint64_t alias) const {
  // Aliases below 16 are left to the edge node's own metrics. With ten metrics in the map, 16 to
  // 25 are found and 26 gives null.
  if (alias < kFirstDeviceAlias || alias - kFirstDeviceAlias >= metrics_.size()) return nullptr;
  return &metrics_[alias - kFirstDeviceAlias];
}

const Metric* MetricMap::byName(std::string_view name) const {
  // The name must match exactly, including case.
  for (const Metric& m : metrics_) {
    if (m.variable->name == name) return &m;
  }
  return nullptr;
}

// Null means that the variable is not mapped: onChange() then ignores the change, and add() takes
// it as free to map.
const Metric* MetricMap::byVariable(uint32_t index) const {
  for (const Metric& m : metrics_) {
    if (m.variable->index == index) return &m;
  }
  return nullptr;
}

// The first line starts with '#' and the second is the header, both of which parse() skips.
// Metrics are written in map order, so reading the text back gives the same aliases.
std::string MetricMap::format() const {
  std::string out = "# Sparkplug metrics of the device ORVANTE (--mqtt-map): ro = read only, rw = a DCMD write forces it\n";
  out += "variable,access\n";
  for (const Metric& m : metrics_) out += m.variable->name + (m.access == MetricAccess::Writable ? ",rw\n" : ",ro\n");
  return out;
}

}  // namespace host::sparkplug
