// The host's Sparkplug B part as orvante-host uses it: the command-line options (--mqtt,
// --sparkplug-*, --mqtt-*), their checks, the metric map in force, the metrics' changes (a
// sink of the watcher) and the edge node started after the runtime and stopped before it.
// Threads: everything here on the main thread, except status() (any thread), which `mutex_`
// keeps apart from start().
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "host/sparkplug/edge_node.h"
#include "host/sparkplug/metric_changes.h"
#include "host/sparkplug/metric_map.h"
#include "host/trace/trace_watcher.h"

namespace host::sparkplug {

struct SparkplugOptions {
  std::string mqtt;  // HOST:PORT
  std::string group = "orvante";
  std::string node;  // default: the machine's host name
  std::string primaryHost;
  std::string user, passwordFile;
  std::string tlsCa;
  std::string mapFile;
};

void addSparkplugOptions(CLI::App& app, SparkplugOptions& options);

// "HOST:PORT" with HOST a name, an IPv4 address or a bracketed IPv6 address ("[::1]:1883");
// nullopt when it is not that form or the port is not 1..65535. The host comes without brackets.
struct BrokerAddress {
  std::string host;
  uint16_t port;
};
std::optional<BrokerAddress> parseBrokerAddress(std::string_view text);

class SparkplugHost {
 public:
  // Checks the options and reads the map; nullptr with an empty *error when --mqtt was not
  // given, nullptr with *error ("--option: reason") when one is wrong.
  static std::unique_ptr<SparkplugHost> prepare(const SparkplugOptions& options, const VariableCatalog& catalog,
                                                bool simulating, std::string* error);
  // Feeds the metrics' changes from the watcher (before the first buffer).
  void attach(TraceWatcher& watcher);
  // After startPLC. `log` prints a line for people.
  void start(TraceWatcher& watcher, std::function<void(const std::string&)> log);
  // Before stopPLC: the deaths go out while the program still runs.
  void stop();
  std::string status() const;

 private:
  SparkplugHost(MetricMap map, EdgeNode::Settings settings)
      : map_(std::move(map)), changes_(map_), settings_(std::move(settings)) {}
  MetricMap map_;
  MetricChanges changes_;
  EdgeNode::Settings settings_;
  mutable std::mutex mutex_;  // guards node_ being set
  std::unique_ptr<EdgeNode> node_;
};

}  // namespace host::sparkplug
