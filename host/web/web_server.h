// The operator's web server: the page, the JSON API and the server-sent events of /events.
// It reads the plant through LiveValues and PlantHistory, and steers it only through the
// TraceWatcher's force and release requests, like the console.
//
// Threads: start() and stop() on the host's main thread; the listening thread (accepts);
// the connection workers (ConnectionPool), which run the handlers; the publisher, which turns
// new LiveValues buffers into events. The collecting thread never waits for any of them: it
// only feeds LiveValues and PlantHistory, which hold a mutex for a copy.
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

#include "host/trace/live_values.h"
#include "host/trace/trace_watcher.h"
#include "host/web/access_token.h"
#include "host/web/connection_pool.h"
#include "host/web/event_channel.h"
#include "host/web/listen_address.h"
#include "host/web/plant_history.h"

namespace httplib {
class Server;
}

namespace host::web {

struct WebLimits {
  std::size_t maxBodyBytes = 16 * 1024;      // larger request bodies: 413
  std::size_t maxHeaderBytes = 16 * 1024;    // all header lines together: 431
  std::size_t maxHeaderCount = 64;           // 431
  std::size_t workers = 80;                  // connections served at once
  std::size_t maxWaiting = 32;               // accepted connections waiting for a worker
  std::size_t maxEventClients = 64;          // concurrent /events streams; more get 503
  std::size_t socketSendBuffer = 64 * 1024;  // bytes the kernel holds for one client
  std::chrono::milliseconds readTimeout{5000};
  std::chrono::milliseconds writeTimeout{5000};  // a client that reads nothing is dropped after this
  std::chrono::milliseconds keepAlive{2000};
  std::chrono::milliseconds minEventSpacing{20};  // events are at most this frequent (one per cycle)
  std::chrono::milliseconds eventHeartbeat{1000};  // an unchanged state is sent again this often
};

// Routes served by another room (the history's /api/history, /api/alarms, /api/audit and
// POST /api/alarms/NAME/ack): method, path, query and client in; status, content type and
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
  // The module's log messages as the console lists them; empty function: no log rings.
  std::function<std::vector<std::string>()> logHistory;
  // Variables that the host feeds itself and nobody may force (upper case).
  std::set<std::string> reserved;
  ExtraRoutes extraRoutes;  // empty: none
  // How long GET /api/variables/NAME waits for a variable that is not traced yet.
  std::chrono::milliseconds valueWait{2000};
};

struct WebConfig {
  ListenAddress address;
  std::optional<AccessToken> token;  // required for writes when present
  WebLimits limits;
};

class WebServer {
 public:
  WebServer(WebPlant plant, WebConfig config);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds and starts serving; false and *error when the address cannot be bound. A server
  // bound to any address but loopback without a token is refused here too.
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
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  std::thread publisher_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listenerDone_{false};
  std::atomic<std::size_t> eventClients_{0};
  ConnectionCounts connections_;
  EventChannel channel_;
  uint16_t port_ = 0;
};

}  // namespace host::web
