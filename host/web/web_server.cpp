// The operator's web server (see web_server.h): routes, access rules, limits and the event
// stream, on cpp-httplib.
#include "host/web/web_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "host/console/log_printer.h"
#include "host/web/operator_page.h"
#include "host/web/plant_view.h"

namespace host::web {
namespace {

using httplib::Request;
using httplib::Response;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Log text may hold any bytes; invalid UTF-8 is shown replaced rather than failing the reply.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void reply(Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json");
}

void fail(Response& res, int status, const std::string& reason) { reply(res, status, json{{"error", reason}}); }

// The paths the server knows and the one method each takes (HEAD goes with GET).
struct Route {
  std::string_view path;
  bool prefix;  // /api/variables/NAME
  std::string_view method;
};
constexpr Route kRoutes[] = {
    {"/", false, "GET"},          {"/api/state", false, "GET"},  {"/api/variables", false, "GET"},
    {"/api/variables/", true, "GET"}, {"/api/runs", false, "GET"}, {"/api/log", false, "GET"},
    {"/events", false, "GET"},    {"/api/force", false, "POST"}, {"/api/release", false, "POST"},
};

const Route* routeOf(const std::string& path) {
  for (const Route& r : kRoutes) {
    if (r.prefix ? path.size() > r.path.size() && path.compare(0, r.path.size(), r.path) == 0 : path == r.path) return &r;
  }
  return nullptr;
}

bool isJsonContentType(const std::string& value) {
  std::string type = value.substr(0, value.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(), [](char c) { return c == ' ' || c == '\t'; }), type.end());
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type == "application/json";
}

std::string eventText(uint64_t sequence, const std::string& data) {
  return "id: " + std::to_string(sequence) + "\nevent: state\ndata: " + data + "\n\n";
}

}  // namespace

struct WebServer::Routes {
  static std::optional<Value> currentValue(WebServer& s, const Variable& v) {
    if (std::optional<Value> live = s.plant_.live->value(v.index)) return live;
    auto future = s.plant_.watcher->get(v.index);
    if (future.wait_for(s.plant_.valueWait) != std::future_status::ready) return std::nullopt;
    std::optional<std::string> text = future.get();
    if (!text) return std::nullopt;
    ParsedValue parsed = parseValue(v.type, *text);
    return parsed.value;
  }

  static StateInputs inputs(WebServer& s) {
    StateInputs in;
    in.catalog = s.plant_.catalog;
    in.live = s.plant_.live->snapshot();
    in.forces = s.plant_.watcher->forced();
    in.watched = s.plant_.watcher->watched();
    in.runsVersion = s.plant_.history ? s.plant_.history->version() : 0;
    in.writeNeedsToken = s.config_.token.has_value();
    return in;
  }

  // The checks every write passes before it is read: the token, then the content type.
  static std::optional<json> writeBody(WebServer& s, const Request& req, Response& res) {
    if (s.config_.token && !s.config_.token->acceptsAuthorization(req.get_header_value("Authorization"))) {
      res.set_header("WWW-Authenticate", "Bearer");
      fail(res, 401, req.has_header("Authorization") ? "the token is wrong" : "this server needs a token: Authorization: Bearer <token>");
      return std::nullopt;
    }
    if (!isJsonContentType(req.get_header_value("Content-Type"))) {
      fail(res, 415, "writes take Content-Type: application/json");
      return std::nullopt;
    }
    if (req.body.empty()) return json::object();
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      fail(res, 400, "the body is not a JSON object");
      return std::nullopt;
    }
    return body;
  }

  static const Variable* namedVariable(WebServer& s, const json& body, Response& res) {
    auto it = body.find("name");
    if (it == body.end() || !it->is_string()) {
      fail(res, 400, "\"name\" must be a variable name");
      return nullptr;
    }
    const std::string name = it->get<std::string>();
    const Variable* v = s.plant_.catalog->find(name);
    if (!v) {
      json j{{"error", "unknown variable '" + name + "'"}};
      j["suggestions"] = s.plant_.catalog->suggestions(name, 5);
      reply(res, 404, j);
    }
    return v;
  }

  static void force(WebServer& s, const Request& req, Response& res) {
    std::optional<json> body = writeBody(s, req, res);
    if (!body) return;
    const Variable* v = namedVariable(s, *body, res);
    if (!v) return;
    if (s.plant_.reserved.count(upperCase(v->name))) {
      s.plant_.watcher->refused("web " + req.remote_addr, v->name, "", "fed by the host");
      fail(res, 400, v->name + " is fed by the host and cannot be forced");
      return;
    }
    auto value = body->find("value");
    std::string text;
    if (value != body->end() && value->is_string()) text = value->get<std::string>();
    else if (value != body->end() && value->is_boolean()) text = value->get<bool>() ? "TRUE" : "FALSE";
    else if (value != body->end() && value->is_number()) text = value->dump();
    else {
      fail(res, 400, "\"value\" must be a value in the console's syntax, e.g. \"TRUE\", \"-3\", \"T#1m30s\"");
      return;
    }
    ParsedValue parsed = parseValue(v->type, text);
    if (!parsed.value) {
      s.plant_.watcher->refused("web " + req.remote_addr, v->name, text, parsed.error);
      fail(res, 400, v->name + ": " + parsed.error);
      return;
    }
    s.plant_.watcher->force(v->index, *parsed.value, "web " + req.remote_addr);
    reply(res, 200, json{{"forced", v->name}, {"value", formatValue(v->type, *parsed.value)}});
  }

  static void release(WebServer& s, const Request& req, Response& res) {
    std::optional<json> body = writeBody(s, req, res);
    if (!body) return;
    json released = json::array();
    if (body->contains("name")) {
      const Variable* v = namedVariable(s, *body, res);
      if (!v) return;
      if (s.plant_.watcher->forced().count(v->index)) released.push_back(v->name);
      s.plant_.watcher->release({v->index}, "web " + req.remote_addr);
    } else {
      for (const auto& [index, value] : s.plant_.watcher->forced()) released.push_back(s.plant_.catalog->at(index).name);
      s.plant_.watcher->release("web " + req.remote_addr);
    }
    reply(res, 200, json{{"released", released}});
  }

  static void variables(WebServer& s, Response& res) {
    const LiveValues::Snapshot live = s.plant_.live->snapshot();
    const std::map<uint32_t, Value> forces = s.plant_.watcher->forced();
    json list = json::array();
    for (const Variable& v : s.plant_.catalog->variables()) {
      auto value = live.values.find(v.index);
      auto forced = forces.find(v.index);
      list.push_back(variableJson(v, value == live.values.end() ? std::nullopt : std::optional<Value>(value->second),
                                  forced == forces.end() ? std::nullopt : std::optional<Value>(forced->second)));
    }
    reply(res, 200, json{{"variables", list}});
  }

  static void variable(WebServer& s, const Request& req, Response& res) {
    const std::string name = req.path.substr(std::string_view("/api/variables/").size());
    const Variable* v = s.plant_.catalog->find(name);
    if (!v) {
      json j{{"error", "unknown variable '" + name + "'"}};
      j["suggestions"] = s.plant_.catalog->suggestions(name, 5);
      reply(res, 404, j);
      return;
    }
    std::optional<Value> value = currentValue(s, *v);
    const std::map<uint32_t, Value> forces = s.plant_.watcher->forced();
    auto forced = forces.find(v->index);
    if (!value) {
      fail(res, 503, "no value of " + v->name + " came: the program is not publishing");
      return;
    }
    reply(res, 200, variableJson(*v, value, forced == forces.end() ? std::nullopt : std::optional<Value>(forced->second)));
  }

  static void runs(WebServer& s, Response& res) {
    const LiveValues::Snapshot live = s.plant_.live->snapshot();
    // Today's runs on the plant clock, and those of the last 30 minutes for the trend.
    const int64_t dayStart = live.plantMs - ((live.plantMs % 86'400'000) + 86'400'000) % 86'400'000;
    const int64_t from = std::min(dayStart, live.plantMs - 30 * 60'000);
    std::vector<SupplyRun> runs = s.plant_.history ? s.plant_.history->runsSince(from) : std::vector<SupplyRun>{};
    reply(res, 200, json{{"plantMs", live.plantMs}, {"dayStartMs", dayStart}, {"runs", runsJson(runs, live.plantMs)},
                         {"version", s.plant_.history ? s.plant_.history->version() : 0}});
  }

  static void log(WebServer& s, const Request& req, Response& res) {
    uint32_t maxLevel = 3;
    uint32_t since = 0;
    if (req.has_param("level") && !req.get_param_value("level").empty()) {
      std::optional<uint32_t> level = logLevelFromName(req.get_param_value("level"));
      if (!level) {
        fail(res, 400, "level must be CRITICAL, WARNING, INFO, DEBUG or 0..3");
        return;
      }
      maxLevel = *level;
    }
    if (req.has_param("since") && !req.get_param_value("since").empty()) {
      const std::string text = req.get_param_value("since");
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), since);
      if (ec != std::errc() || ptr != text.data() + text.size()) {
        fail(res, 400, "since must be a cycle number");
        return;
      }
    }
    std::vector<LogEntry> entries;
    if (s.plant_.logHistory) {
      for (const std::string& line : s.plant_.logHistory()) {
        std::optional<LogEntry> e = parseLogLine(line);
        if (e && e->level <= maxLevel && e->tick >= since) entries.push_back(std::move(*e));
      }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) { return a.tick < b.tick; });
    constexpr std::size_t kMaxEntries = 500;
    if (entries.size() > kMaxEntries) entries.erase(entries.begin(), entries.end() - kMaxEntries);
    json list = json::array();
    for (const LogEntry& e : entries) list.push_back(logJson(e));
    reply(res, 200, json{{"messages", list}});
  }

  // One /events stream. Its connection worker stays in the provider until the client goes, the
  // server stops, or a write fails (a client that reads nothing fills its socket buffer, and
  // the write then fails after the write timeout).
  static void events(WebServer& s, Response& res) {
    if (s.eventClients_.fetch_add(1) >= s.config_.limits.maxEventClients) {
      s.eventClients_.fetch_sub(1);
      fail(res, 503, "too many event streams are open");
      return;
    }
    struct Cursor {
      uint64_t sequence = 0;
      bool started = false;
      Clock::time_point lastWrite = Clock::now();
    };
    auto cursor = std::make_shared<Cursor>();
    WebServer* server = &s;
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [server, cursor](size_t, httplib::DataSink& sink) {
          if (!cursor->started) {
            cursor->started = true;
            if (!sink.write("retry: 2000\n\n", 13)) return false;
          }
          const EventChannel::Event e = server->channel_.waitNewer(cursor->sequence, Clock::now() + std::chrono::milliseconds(250));
          if (server->stopping_.load() || server->channel_.closed()) return false;
          if (e.sequence > cursor->sequence && e.text) {
            const std::string text = eventText(e.sequence, *e.text);
            if (!sink.write(text.data(), text.size())) return false;
            cursor->sequence = e.sequence;
            cursor->lastWrite = Clock::now();
          } else if (Clock::now() - cursor->lastWrite > std::chrono::seconds(10)) {
            // A comment line: finds a client that has gone away while nothing changed.
            if (!sink.write(": idle\n\n", 8)) return false;
            cursor->lastWrite = Clock::now();
          }
          return true;
        },
        [server](bool) { server->eventClients_.fetch_sub(1); });
  }
};

WebServer::WebServer(WebPlant plant, WebConfig config) : plant_(std::move(plant)), config_(std::move(config)) {}

WebServer::~WebServer() { stop(); }

bool WebServer::start(std::string* error) {
  if (!config_.address.loopback && !config_.token) {
    if (error) *error = "serving " + config_.address.host + " (not loopback) needs --http-token-file";
    return false;
  }
  const WebLimits& limits = config_.limits;
  server_ = std::make_unique<httplib::Server>();
  httplib::Server& srv = *server_;
  srv.new_task_queue = [this, limits] { return new ConnectionPool(limits.workers, limits.maxWaiting, connections_); };
  // Accepted sockets inherit the listening socket's send buffer: a fixed size, so a client
  // that reads nothing blocks its writer after that many bytes instead of after megabytes.
  const int sendBuffer = static_cast<int>(limits.socketSendBuffer);
  srv.set_socket_options([sendBuffer](socket_t sock) {
    httplib::default_socket_options(sock);
    if (sendBuffer > 0) setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  });
  srv.set_payload_max_length(limits.maxBodyBytes);
  srv.set_read_timeout(limits.readTimeout);
  srv.set_write_timeout(limits.writeTimeout);
  srv.set_keep_alive_timeout(std::max<time_t>(1, static_cast<time_t>(limits.keepAlive.count() / 1000)));
  srv.set_keep_alive_max_count(100);
  srv.set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"},
                           {"Referrer-Policy", "no-referrer"}});

  const bool loopbackOnly = config_.address.loopback;
  srv.set_pre_routing_handler([loopbackOnly, limits](const Request& req, Response& res) {
    if (ConnectionPool::shedding()) {
      res.set_header("Retry-After", "2");
      fail(res, 503, "the server is busy: every connection is taken");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A page of another site that made its name resolve to this machine sends its own name.
    if (loopbackOnly && !isLoopbackHostHeader(req.get_header_value("Host"))) {
      fail(res, 403, "the Host header must name this machine (127.0.0.1, [::1] or localhost)");
      return httplib::Server::HandlerResponse::Handled;
    }
    std::size_t headerBytes = 0;
    for (const auto& [name, value] : req.headers) headerBytes += name.size() + value.size() + 4;
    if (req.headers.size() > limits.maxHeaderCount || headerBytes > limits.maxHeaderBytes) {
      fail(res, 431, "the request's headers are larger than " + std::to_string(limits.maxHeaderBytes) + " bytes or " +
                         std::to_string(limits.maxHeaderCount) + " lines");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A body without a length could be longer than any limit before it is seen whole.
    if (req.has_header("Transfer-Encoding")) {
      fail(res, 411, "a request body needs a Content-Length");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  srv.Get("/", [](const Request&, Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
                   "img-src data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    res.set_header("X-Frame-Options", "DENY");
    res.set_content(kOperatorPage.data(), kOperatorPage.size(), "text/html; charset=utf-8");
  });
  srv.Get("/api/state", [this](const Request&, Response& res) { reply(res, 200, stateJson(Routes::inputs(*this))); });
  srv.Get("/api/variables", [this](const Request&, Response& res) { Routes::variables(*this, res); });
  srv.Get("/api/variables/(.+)", [this](const Request& req, Response& res) { Routes::variable(*this, req, res); });
  srv.Get("/api/runs", [this](const Request&, Response& res) { Routes::runs(*this, res); });
  srv.Get("/api/log", [this](const Request& req, Response& res) { Routes::log(*this, req, res); });
  srv.Get("/events", [this](const Request&, Response& res) { Routes::events(*this, res); });
  srv.Post("/api/force", [this](const Request& req, Response& res) { Routes::force(*this, req, res); });
  srv.Post("/api/release", [this](const Request& req, Response& res) { Routes::release(*this, req, res); });

  if (plant_.extraRoutes) {
    auto extra = [this](const Request& req, Response& res) {
      if (req.method == "POST" && !Routes::writeBody(*this, req, res)) return;
      const std::map<std::string, std::string> query(req.params.begin(), req.params.end());
      ExtraReply r = plant_.extraRoutes(req.method, req.path, query, "web " + req.remote_addr);
      res.status = r.status;
      res.set_content(r.body, r.contentType);
    };
    srv.Get("/api/(history|alarms|audit)", extra);
    srv.Post("/api/alarms/[^/]+/ack", extra);
  }
  // Everything else: 405 on a known path (with the method it takes), 404 elsewhere. The body,
  // if any, has been read within the limit, so the connection stays in step.
  auto other = [](const Request& req, Response& res) {
    if (const Route* r = routeOf(req.path)) {
      res.set_header("Allow", r->method == "GET" ? "GET, HEAD" : std::string(r->method));
      fail(res, 405, req.method + " is not allowed on " + req.path + "; it takes " + std::string(r->method));
    } else {
      fail(res, 404, "no such resource: " + req.path);
    }
  };
  srv.Get("(.*)", other);
  srv.Post("(.*)", other);
  srv.Put("(.*)", other);
  srv.Patch("(.*)", other);
  srv.Delete("(.*)", other);
  srv.Options("(.*)", other);

  // Statuses the library sets itself (413, 400 of a malformed request, 404) get a JSON reason.
  srv.set_error_handler(httplib::Server::HandlerWithResponse([limits](const Request&, Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string reason = res.status == 404 ? "no such resource" : "the request is malformed";
    if (res.status == 413) reason = "the body is larger than " + std::to_string(limits.maxBodyBytes) + " bytes";
    fail(res, res.status, reason);
    return httplib::Server::HandlerResponse::Handled;
  }));
  srv.set_exception_handler([](const Request&, Response& res, std::exception_ptr) { fail(res, 500, "internal error"); });

  if (config_.address.port == 0) {
    const int port = srv.bind_to_any_port(config_.address.host);
    if (port <= 0) {
      if (error) *error = "cannot listen on " + config_.address.host + " (any port)";
      return false;
    }
    port_ = static_cast<uint16_t>(port);
  } else {
    if (!srv.bind_to_port(config_.address.host, config_.address.port)) {
      if (error) *error = "cannot listen on " + config_.address.host + ":" + std::to_string(config_.address.port);
      return false;
    }
    port_ = config_.address.port;
  }
  publisher_ = std::thread([this] { publish(); });
  listener_ = std::thread([this] {
    server_->listen_after_bind();
    listenerDone_.store(true);
  });
  return true;
}

void WebServer::stop() {
  if (!server_ || stopping_.exchange(true)) return;
  channel_.close();
  // The library's stop() does nothing before the listening loop runs: wait for it to run (or
  // to have ended), so that a stop right after start() is not lost.
  while (listener_.joinable() && !server_->is_running() && !listenerDone_.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  if (listener_.joinable()) listener_.join();
  if (publisher_.joinable()) publisher_.join();
}

// The publisher: after each new buffer, the state as JSON; published when what the page shows
// changed, and at least once per heartbeat, but never more often than minEventSpacing.
void WebServer::publish() {
  uint64_t version = 0;
  std::string lastKey;
  Clock::time_point lastSent{};
  const WebLimits& limits = config_.limits;
  while (!stopping_.load()) {
    // Short waits, so that a stop is seen soon even while no buffer comes.
    const uint64_t seen = plant_.live->waitNewer(version, Clock::now() + std::chrono::milliseconds(250));
    if (stopping_.load()) break;
    const bool newer = seen != version;
    version = seen;
    const Clock::time_point now = Clock::now();
    if (!newer && now - lastSent < limits.eventHeartbeat) continue;
    json state = stateJson(Routes::inputs(*this));
    std::string key = stateKey(state);
    if (key == lastKey && now - lastSent < limits.eventHeartbeat) continue;
    channel_.publish(dump(state));
    lastKey = std::move(key);
    lastSent = now;
    if (limits.minEventSpacing.count() > 0) {
      // Waits out the spacing, but wakes at once when the server stops.
      channel_.waitNewer(channel_.newest().sequence, now + limits.minEventSpacing);
    }
  }
}

}  // namespace host::web

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer builds: libcpp-httplib is Debian's uninstrumented library. It initialises
// function-local statics (its table of request methods) on the first connection thread, and
// the others find them initialised through a guard check compiled into the library, which
// ThreadSanitizer cannot see; only the allocator and memcmp calls it makes are seen, as a race.
// Those calls from the library are ignored; every access of this project's code stays checked.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif
