// The host's command line: the options as typed (Options) and their definition for CLI11.
// Main thread only, before anything starts.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/history/history_options.h"
#include "host/modbus/modbus_host.h"
#include "host/service/service_options.h"
#include "host/sparkplug/sparkplug_host.h"
#include "host/web/web_frontend.h"

namespace host {

struct Options {
  std::string module;
  std::string variables;
  std::string plcId;
  std::string stateDir;
  std::string startTime;
  std::string duration;
  std::string simulate;
  std::vector<std::string> watch;
  std::string format = "text";
  std::string logLevel = "debug";
  bool quiet = false;
  bool noPython = false;
  std::string vcd;
  std::string svg;
  std::string svgFrom, svgTo;
  std::vector<std::string> forces;
  std::vector<std::string> at;
  std::string labels;  // --labels FILE: what the outputs drive
  service::ServiceOptions service;  // --version, --realtime, --cpu, --stop-timeout
  modbus::ModbusOptions modbus;     // --modbus-*
  web::WebOptions web;              // --http*, --https-*, --add-user
  sparkplug::SparkplugOptions sparkplug;  // --mqtt, --mqtt-*, --sparkplug-*
  history::HistoryOptions history;  // --history-*, --no-history, --from, --to
};

// Declares every option on `app`, writing into `o` (whose fields hold the defaults).
void addOptions(CLI::App& app, Options& o);

}  // namespace host
