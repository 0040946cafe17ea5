// Which program variables are Sparkplug metrics of the device ORVANTE, read-only or writable,
// with the alias and the Sparkplug data type each one travels with. Read from a small CSV file
// (--mqtt-map) or built in; checked against the variables file once at start-up and immutable
// afterwards, so any thread may read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/module/value_codec.h"
#include "host/module/variable_catalog.h"

namespace host::sparkplug {

// Sparkplug B data types (the values of the payload's `datatype` field) that the program's
// types travel as.
enum class DataType : uint32_t {
  Int8 = 1, Int16 = 2, Int32 = 3, Int64 = 4, UInt8 = 5, UInt16 = 6, UInt32 = 7, UInt64 = 8,
  Float = 9, Double = 10, Boolean = 11, String = 12, DateTime = 13,
};

// The Sparkplug type of an IEC type: integers by size and sign, BOOL Boolean, REAL Float,
// LREAL Double, STRING String, DT and DATE DateTime (ms since the epoch), TIME and TOD Int64
// milliseconds.
DataType dataTypeOf(IecType type);

enum class MetricAccess : uint8_t { ReadOnly, Writable };

struct Metric {
  const Variable* variable;
  MetricAccess access;
  uint64_t alias;  // unique within the edge node
  DataType type;
  int line;        // in the map file; 0 for the built-in map
};

// The edge node's own metrics: their names and aliases (the device's metrics take the aliases
// from kFirstDeviceAlias on, in map order).
constexpr std::string_view kRebirthMetric = "Node Control/Rebirth";
constexpr std::string_view kBdSeqMetric = "bdSeq";
constexpr uint64_t kRebirthAlias = 1;
constexpr uint64_t kFirstDeviceAlias = 16;

class MetricMap {
 public:
  // Lines "variable,access" with access ro or rw; a header line "variable,access", blank lines
  // and lines starting with '#' are skipped. Refused (nullopt, *error = "line N: reason") for an
  // unknown variable or access, a variable named twice, the clock input writable (the host's
  // clock feeds it), or no metric at all.
  static std::optional<MetricMap> parse(std::string_view text, const VariableCatalog& catalog, std::string* error);
  static std::optional<MetricMap> load(const std::string& path, const VariableCatalog& catalog, std::string* error);
  // The outputs, modes, counters and the manual request (writable); the blinking lamps only when a
  // map file names them.
  static MetricMap defaultMap(const VariableCatalog& catalog);

  const std::vector<Metric>& metrics() const { return metrics_; }
  const Metric* byAlias(uint64_t alias) const;
  const Metric* byName(std::string_view name) const;
  const Metric* byVariable(uint32_t index) const;
  // The map as a file that parse() reads back.
  std::string format() const;

 private:
  MetricMap() = default;
  std::optional<std::string> add(const Variable* variable, MetricAccess access, int line);
  std::vector<Metric> metrics_;
};

}  // namespace host::sparkplug
