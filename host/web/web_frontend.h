// What orvante-host adds for its web page: the --http options, their checks, the users file and
// --add-user, the sinks and traced variables the page needs, and the server's start and stop
// around the runtime's.
//
// Threads: everything here runs on the host's main thread; the server has threads of its own
// (web_server.h), and the sinks are fed on the collecting thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/module/output_labels.h"
#include "host/module/log_reader.h"
#include "host/trace/live_values.h"
#include "host/trace/momentary_command.h"
#include "host/trace/trace_watcher.h"
#include "host/web/plant_history.h"
#include "host/web/web_server.h"

namespace host::web {

struct WebOptions {
  std::string http;       // [ADDR:]PORT; empty: no web server
  std::string tokenFile;  // the single token (one engineer)
  std::string usersFile;  // users, roles and token hashes; or tokenFile; one of them off loopback
  std::vector<std::string> hostNames;  // accepted Host names; default: the bound address and host name
  std::string httpsCert, httpsKey;     // PEM files: HTTPS
  bool insecure = false;               // plain HTTP off loopback
  std::vector<std::string> addUser;    // NAME ROLE: add to usersFile, print the token, exit
};

void addWebOptions(CLI::App& app, WebOptions& options);

// orvante-host --add-user NAME ROLE --http-users FILE: adds the user, prints the new token once
// on `out`, and returns the exit status (2 and a message on `err` when the options are wrong).
int addWebUser(const WebOptions& options, std::ostream& out, std::ostream& err);

class WebFrontEnd {
 public:
  // nullptr with an empty *error when --http is not given; nullptr and *error when the options
  // are wrong: a bad address, an unreadable token file, or a non-loopback address without one.
  static std::unique_ptr<WebFrontEnd> prepare(const WebOptions& options, std::string* error);

  // Before the first buffer: adds the sinks and traces what the page shows.
  // `labels` name what the outputs drive; `momentary` takes the page's presses (none: 400);
  // `log` takes the host's log line of each write (any server thread).
  void attach(const VariableCatalog& catalog, TraceWatcher& watcher, std::function<std::vector<LogRecord>()> logRecords,
              std::set<std::string> reserved, const OutputLabels* labels = nullptr, MomentaryCommands* momentary = nullptr,
              std::function<void(const std::string&)> log = {}, ExtraRoutes extraRoutes = {});
  // After the runtime has started.
  // Before start(): the links the page shows (after attach()).
  void setLinkStatus(std::function<std::vector<LinkState>()> status);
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
