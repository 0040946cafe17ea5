// What orvante-host adds for its web page: the --http options, their checks, the sinks and
// traced variables the page needs, and the server's start and stop around the runtime's.
//
// Threads: everything here runs on the host's main thread; the server has threads of its own
// (web_server.h), and the sinks are fed on the collecting thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/trace/live_values.h"
#include "host/trace/trace_watcher.h"
#include "host/web/plant_history.h"
#include "host/web/web_server.h"

namespace host::web {

struct WebOptions {
  std::string http;       // [ADDR:]PORT; empty: no web server
  std::string tokenFile;  // the write token; required off loopback
};

void addWebOptions(CLI::App& app, WebOptions& options);

class WebFrontEnd {
 public:
  // nullptr with an empty *error when --http is not given; nullptr and *error when the options
  // are wrong: a bad address, an unreadable token file, or a non-loopback address without one.
  static std::unique_ptr<WebFrontEnd> prepare(const WebOptions& options, std::string* error);

  // Before the first buffer: adds the sinks and traces what the page shows.
  void attach(const VariableCatalog& catalog, TraceWatcher& watcher, std::function<std::vector<std::string>()> logHistory,
              std::set<std::string> reserved, ExtraRoutes extraRoutes = {});
  // After the runtime has started.
  bool start(std::string* error);
  std::string url() const;
  // Before the runtime stops: ends the streams and joins the server's threads.
  void stop();

 private:
  explicit WebFrontEnd(WebConfig config) : config_(std::move(config)) {}
  WebConfig config_;
  LiveValues live_;
  std::unique_ptr<PlantHistory> history_;
  std::unique_ptr<WebServer> server_;
};

}  // namespace host::web
