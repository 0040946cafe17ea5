// The operator's web server: the page, the JSON API and the server-sent events of /events.
// It reads the plant through LiveValues and PlantHistory, and steers it only through the
// TraceWatcher's force and release requests, like the console.
//
// Threads: start() and stop() on the host's main thread; libmicrohttpd's listening thread
// (accepts, and runs the connection notices) and one thread per connection, which runs the
// handlers; the publisher, which turns new LiveValues buffers into events. The collecting
// thread never waits for any of them: it only feeds LiveValues and PlantHistory, which hold a
// mutex for a copy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/module/output_labels.h"
#include "host/module/log_reader.h"
#include "host/trace/live_values.h"
#include "host/trace/momentary_command.h"
#include "host/trace/trace_watcher.h"
#include "host/web/event_channel.h"
#include "host/net/listen_address.h"
#include "host/web/plant_history.h"
#include "host/web/plant_view.h"
#include "host/web/web_users.h"

struct MHD_Daemon;

namespace host::web {

// Every bound holds before a request is parsed: libmicrohttpd reads a connection's request line
// and headers into a pool of connectionMemory bytes and answers 414 or 431 when they do not
// fit, so no client can make the host hold more than that per connection.
struct WebLimits {
  std::size_t maxBodyBytes = 16 * 1024;      // larger request bodies: 413
  std::size_t maxHeaderBytes = 16 * 1024;    // all header lines together: 431
  std::size_t maxHeaderCount = 64;           // 431
  std::size_t maxHeaderLineBytes = 8 * 1024;  // one header line: 400
  std::size_t connectionMemory = 32 * 1024;  // per connection: request line, headers, reply headers
  std::size_t maxConnections = 128;          // connections served at once
  std::size_t shedConnections = 16;          // more, answered 503 and closed; beyond those, closed at once
  std::size_t perAddressConnections = 80;    // from one client address; more are closed at once
  std::size_t maxEventClients = 64;          // concurrent /events streams; more get 503
  std::size_t socketSendBuffer = 64 * 1024;  // bytes the kernel holds for one client
  // Connections the kernel holds before they are accepted: deeper than every connection the
  // server serves, refuses with 503 or closes, so that a burst of attackers cannot fill it and
  // have a normal client's SYN dropped (its retry comes only a second later).
  int listenQueue = 1024;
  // A connection that sends or takes nothing for this long is closed: an idle keep-alive, a
  // client that stops in mid-request, a stream that reads nothing once its buffers are full.
  std::chrono::seconds idleTimeout{5};
  std::chrono::milliseconds minEventSpacing{20};  // events are at most this frequent (one per cycle)
  std::chrono::milliseconds eventHeartbeat{kEventHeartbeat};  // an unchanged state is sent again this often
};

struct ConnectionCounts {
  std::atomic<std::size_t> open{0};  // accepted and not closed yet, shed ones included
  std::atomic<std::size_t> shed{0};  // answered 503 for want of room, since the start
};

// Routes served by another room (the history's /api/history, /api/history/runs, /api/alarms,
// /api/audit and POST /api/alarms/NAME/ack): method, path, query and client in; status, content type and
// body out. Called on the connection workers; POSTs have passed the page's write checks.
struct ExtraReply {
  int status;
  std::string contentType;
  std::string body;
};
using ExtraRoutes = std::function<ExtraReply(const std::string& method, const std::string& path,
                                             const std::map<std::string, std::string>& query, const std::string& client)>;

// What the server shows and steers. Everything must outlive the server.
struct WebPlant {
  const VariableCatalog* catalog = nullptr;
  TraceWatcher* watcher = nullptr;
  const LiveValues* live = nullptr;
  const PlantHistory* history = nullptr;
  // The module's log messages the rings hold, with plant-clock times; empty function: no log rings.
  std::function<std::vector<LogRecord>()> logRecords;
  // Variables that the host feeds itself and nobody may force (upper case).
  std::set<std::string> reserved;
  // What the outputs drive (null: no labels) and the presses of POST /api/press (null: 400).
  const OutputLabels* labels = nullptr;
  // The links the program depends on (the remote I/O device), for the state; empty: none.
  std::function<std::vector<LinkState>()> linkStatus;
  MomentaryCommands* momentary = nullptr;
  ExtraRoutes extraRoutes;  // empty: none
  // How long GET /api/variables/NAME waits for a variable that is not traced yet.
  std::chrono::milliseconds valueWait{2000};
  // The host's log: one line for each write, naming its user. Empty: not logged.
  std::function<void(const std::string&)> log;
};

// The TLS certificate chain and private key, PEM text.
struct TlsFiles {
  std::string certificate;
  std::string key;
};

struct WebConfig {
  ListenAddress address;
  // Who may sign in. nullptr: nobody needs to, everyone may read and write (loopback only).
  // Present: writes need a token of a role that may make them; reads need one too off loopback.
  std::shared_ptr<const WebUsers> users;
  // Host header names accepted besides the loopback names (which only a loopback server
  // accepts), without port, in any case.
  std::vector<std::string> hostNames;
  std::optional<TlsFiles> tls;  // present: HTTPS only
  bool insecure = false;        // a non-loopback address without TLS is served only when set
  WebLimits limits;
};

class WebServer {
 public:
  WebServer(WebPlant plant, WebConfig config);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds and starts serving; false and *error when the address cannot be bound. A server
  // bound to any address but loopback without users, or without TLS unless insecure, is
  // refused here too.
  // Before start(): where the state's "links" come from.
  void setLinkStatus(std::function<std::vector<LinkState>()> status) { plant_.linkStatus = std::move(status); }
  bool start(std::string* error);
  // Ends every stream and connection and joins the threads. Idempotent.
  void stop();

  uint16_t port() const { return port_; }
  std::size_t eventClients() const { return eventClients_.load(); }
  const ConnectionCounts& connections() const { return connections_; }
  uint64_t eventsPublished() const { return channel_.newest().sequence; }

 private:
  struct Routes;
  void publish();

  WebPlant plant_;
  WebConfig config_;
  MHD_Daemon* daemon_ = nullptr;
  std::thread publisher_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> eventClients_{0};
  ConnectionCounts connections_;
  EventChannel channel_;
  uint16_t port_ = 0;
};

}  // namespace host::web
