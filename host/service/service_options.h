// The command-line options of running as a service: --version, --realtime PRIO, --cpu N and
// --stop-timeout. Added to the host's CLI11 application by the main thread before parsing.
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "host/service/realtime.h"

namespace host::service {

struct ServiceOptions {
  RealTimeOptions realTime;
  std::string stopTimeout = "10s";
};

inline void addServiceOptions(CLI::App& app, ServiceOptions& o) {
  app.set_version_flag("--version", std::string("orvante-host ") + ORVANTE_VERSION);
  app.add_option("--realtime", o.realTime.priority,
                 "run the cycle thread on SCHED_FIFO at this priority (1-99), memory locked; refused when not permitted");
  app.add_option("--cpu", o.realTime.cpu, "pin the cycle thread to this CPU, memory locked");
  app.add_option("--stop-timeout", o.stopTimeout,
                 "longest stop after a signal or quit before the host leaves anyway, without the final save")
      ->capture_default_str();
}

}  // namespace host::service
