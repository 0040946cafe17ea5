// The operator's web server (see web_server.h): the route table, the access rules, the limits
// and the event stream, on libmicrohttpd with one thread per connection. libmicrohttpd reads a
// request's line and headers into a pool of a fixed size per connection before anything here
// runs, so a request larger than the pool is refused (414, 431) without being held.
#include "host/web/web_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <span>

#include <nlohmann/json.hpp>

#include "host/web/operator_page.h"
#include "host/web/plant_view.h"
#include "host/web/press_route.h"

namespace host::web {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Log text may hold any bytes; invalid UTF-8 is shown replaced rather than failing the reply.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// One request as the handlers see it. Its headers and arguments stay in libmicrohttpd's pool.
struct Request {
  MHD_Connection* connection = nullptr;
  std::string method;
  std::string path;
  std::string body;
  std::optional<Identity> who;  // nullopt: nobody signed in (no token, or no users at all)

  std::string header(const char* name) const {
    const char* v = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return v ? v : "";
  }
  bool hasHeader(const char* name) const { return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name); }
  // A query argument; empty when absent or given without a value.
  std::string param(const char* name) const {
    const char* v = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
    return v ? v : "";
  }
};

// The client's address as text ("127.0.0.1", "::1"); empty when the library does not say.
std::string clientAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* a = info->client_addr;
  if (a->sa_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
  else if (a->sa_family == AF_INET6) inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
  return text;
}

// Who made a write, for the audit: "web ADDRESS", and the signed-in user when there is one.
std::string auditName(const Request& req) {
  std::string name = "web " + clientAddress(req.connection);
  if (req.who) name += " " + req.who->user;
  return name;
}

// Every query argument of the request.
std::map<std::string, std::string> queryOf(const Request& req) {
  std::map<std::string, std::string> query;
  MHD_get_connection_values(
      req.connection, MHD_GET_ARGUMENT_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        static_cast<std::map<std::string, std::string>*>(cls)->emplace(key ? key : "", value ? value : "");
        return MHD_YES;
      },
      &query);
  return query;
}

// What a handler answers: a body (copied into the response), a constant body, or a stream.
struct Reply {
  int status = 200;
  std::string body;
  std::string_view constantBody;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  MHD_Response* stream = nullptr;
};

void reply(Reply& res, int status, const json& body) {
  res.status = status;
  res.body = dump(body);
}

void fail(Reply& res, int status, const std::string& reason) { reply(res, status, json{{"error", reason}}); }

bool isJsonContentType(const std::string& value) {
  std::string type = value.substr(0, value.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(), [](char c) { return c == ' ' || c == '\t'; }), type.end());
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type == "application/json";
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// The name of a Host header value without its port (and without the brackets of an IPv6 address).
std::string hostName(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    return close == std::string_view::npos ? std::string() : lowerCase(host.substr(1, close - 1));
  }
  return lowerCase(host.substr(0, host.rfind(':')));
}

std::string eventText(uint64_t sequence, const std::string& data) {
  return "id: " + std::to_string(sequence) + "\nevent: state\ndata: " + data + "\n\n";
}

// Marks a connection beyond maxConnections (its socket context): its requests get 503.
char kShedMark;

struct HeaderSizes {
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::size_t longestLine = 0;
};

MHD_Result countHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto& sizes = *static_cast<HeaderSizes*>(cls);
  const std::size_t line = std::strlen(key) + (value ? std::strlen(value) : 0) + 4;
  ++sizes.count;
  sizes.bytes += line;
  sizes.longestLine = std::max(sizes.longestLine, line);
  return MHD_YES;
}

MHD_Result send(MHD_Connection* connection, Reply& r) {
  MHD_Response* response = r.stream;
  if (!response && !r.constantBody.empty())
    response = MHD_create_response_from_buffer(r.constantBody.size(), const_cast<char*>(r.constantBody.data()),
                                               MHD_RESPMEM_PERSISTENT);
  if (!response)
    response = MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", r.contentType.c_str());
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  for (const auto& [name, value] : r.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(r.status), response);
  MHD_destroy_response(response);
  return queued;
}

// libmicrohttpd's own messages (a socket it could not accept, a TLS handshake that failed)
// are of no use to the operator; the refusals that matter are answered to the client.
void quietLog(void*, const char*, va_list) {}

}  // namespace

struct WebServer::Routes {
  using Handler = void (*)(WebServer&, const Request&, Reply&);
  // The paths the server knows: the one method each takes (HEAD goes with GET), the least role
  // that may use it, how a token may come, and its handler. A path without a handler yet
  // answers 404 like any unknown path, before any token is asked for.
  enum class Token {
    Header,         // Authorization: Bearer TOKEN
    HeaderOrQuery,  // or ?access_token=TOKEN: a browser's EventSource cannot send headers
    None,           // never asked for: the page itself, which holds no plant data
  };
  struct Route {
    std::string_view path;
    bool prefix;  // /api/variables/NAME
    std::string_view method;
    Role role;
    Token token;
    Handler handler;
  };

  static std::span<const Route> table() {
    static constexpr Route kRoutes[] = {
        {"/", false, "GET", Role::Viewer, Token::None, &page},
        {"/api/state", false, "GET", Role::Viewer, Token::Header, &state},
        {"/api/whoami", false, "GET", Role::Viewer, Token::Header, &whoami},
        {"/api/variables", false, "GET", Role::Viewer, Token::Header, &variables},
        {"/api/variables/", true, "GET", Role::Viewer, Token::Header, &variable},
        {"/api/runs", false, "GET", Role::Viewer, Token::Header, &runs},
        {"/api/log", false, "GET", Role::Viewer, Token::Header, &log},
        {"/events", false, "GET", Role::Viewer, Token::HeaderOrQuery, &events},
        {"/api/press", false, "POST", Role::Operator, Token::Header, &press},
        {"/api/history", false, "GET", Role::Viewer, Token::Header, &extra},
        {"/api/history/", true, "GET", Role::Viewer, Token::Header, &extra},
        {"/api/alarms", false, "GET", Role::Viewer, Token::Header, &extra},
        {"/api/audit", false, "GET", Role::Viewer, Token::Header, &extra},
        {"/api/alarms/", true, "POST", Role::Operator, Token::Header, &extra},
        {"/api/force", false, "POST", Role::Engineer, Token::Header, &force},
        {"/api/release", false, "POST", Role::Engineer, Token::Header, &release},
    };
    return kRoutes;
  }

  static const Route* routeOf(std::string_view path) {
    for (const Route& r : table()) {
      if (r.prefix ? path.size() > r.path.size() && path.substr(0, r.path.size()) == r.path : path == r.path) return &r;
    }
    return nullptr;
  }

  // The state of one request between libmicrohttpd's calls: set at the headers, filled with
  // the body, freed when the request ends.
  struct Exchange {
    const Route* route = nullptr;
    Request request;
  };

  static void page(WebServer&, const Request&, Reply& res) {
    res.headers = {{"Content-Security-Policy",
                    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
                    "img-src data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
                   {"X-Frame-Options", "DENY"}};
    res.contentType = "text/html; charset=utf-8";
    res.constantBody = servedOperatorPage();
  }

  static json whoJson(const WebServer& s, const Request& req) {
    if (req.who) return json{{"user", req.who->user}, {"role", roleName(req.who->role)}};
    // Nobody signed in: with no users everyone may do everything (loopback only); with users,
    // a reader on loopback without a token.
    return json{{"user", nullptr}, {"role", roleName(s.config_.users ? Role::Viewer : Role::Engineer)}};
  }

  static void state(WebServer& s, const Request& req, Reply& res) {
    json j = stateJson(inputs(s));
    j["signedIn"] = whoJson(s, req);
    reply(res, 200, j);
  }

  static void whoami(WebServer& s, const Request& req, Reply& res) { reply(res, 200, whoJson(s, req)); }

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
    in.writeNeedsToken = s.config_.users != nullptr;
    in.labels = s.plant_.labels;
    if (s.plant_.linkStatus) in.links = s.plant_.linkStatus();
    in.heartbeatMs = s.config_.limits.eventHeartbeat.count();
    in.history = static_cast<bool>(s.plant_.extraRoutes);
    return in;
  }

  // A write's body: a JSON object (none is an empty one). The token, the role and the content
  // type were checked before the body was read.
  static std::optional<json> writeBody(const Request& req, Reply& res) {
    if (req.body.empty()) return json::object();
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      fail(res, 400, "the body is not a JSON object");
      return std::nullopt;
    }
    return body;
  }

  static const Variable* namedVariable(WebServer& s, const json& body, Reply& res) {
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

  // The history room's routes (history, alarms, audit, acknowledgements); 404 without a history.
  static void extra(WebServer& s, const Request& req, Reply& res) {
    if (!s.plant_.extraRoutes) {
      fail(res, 404, "no such resource: " + req.path + " (this host keeps no history)");
      return;
    }
    if (req.method == "POST" && !writeBody(req, res)) return;
    ExtraReply r = s.plant_.extraRoutes(req.method, req.path, queryOf(req), auditName(req));
    res.status = r.status;
    res.contentType = std::move(r.contentType);
    res.body = std::move(r.body);
  }

  static void press(WebServer& s, const Request& req, Reply& res) {
    std::optional<json> body = writeBody(req, res);
    if (!body) return;
    // A held button renews its press every 200 ms: the log tells only the start of a pulse
    // and the let-go, not each renewal.
    const Variable* input = nullptr;
    bool wasHeld = false;
    if (auto name = body->find("name"); s.plant_.momentary && name != body->end() && name->is_string()) {
      input = s.plant_.momentary->pressable(name->get<std::string>());
      wasHeld = input && s.plant_.momentary->pulse(*input).held;
    }
    const PressAnswer answer = answerPress(s.plant_.momentary, *body);
    if (answer.status == 200 && input) {
      const bool asked = body->value("held", false);
      if (asked && !wasHeld) note(s, req, "pressed " + input->name);
      if (!asked && wasHeld) note(s, req, "let go of " + input->name);
    }
    reply(res, answer.status, answer.body);
  }

  static void force(WebServer& s, const Request& req, Reply& res) {
    std::optional<json> body = writeBody(req, res);
    if (!body) return;
    const Variable* v = namedVariable(s, *body, res);
    if (!v) return;
    if (s.plant_.reserved.count(upperCase(v->name))) {
      s.plant_.watcher->refused(auditName(req), v->name, "", "fed by the host");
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
      s.plant_.watcher->refused(auditName(req), v->name, text, parsed.error);
      fail(res, 400, v->name + ": " + parsed.error);
      return;
    }
    s.plant_.watcher->force(v->index, *parsed.value, auditName(req));
    const std::string shown = formatValue(v->type, *parsed.value);
    note(s, req, "forced " + v->name + " = " + shown);
    reply(res, 200, json{{"forced", v->name}, {"value", shown}});
  }

  static void release(WebServer& s, const Request& req, Reply& res) {
    std::optional<json> body = writeBody(req, res);
    if (!body) return;
    json released = json::array();
    if (body->contains("name")) {
      const Variable* v = namedVariable(s, *body, res);
      if (!v) return;
      if (s.plant_.watcher->forced().count(v->index)) released.push_back(v->name);
      s.plant_.watcher->release({v->index}, auditName(req));
    } else {
      for (const auto& [index, value] : s.plant_.watcher->forced()) released.push_back(s.plant_.catalog->at(index).name);
      s.plant_.watcher->release(auditName(req));
    }
    note(s, req, released.empty() ? std::string("released nothing (nothing was forced)") : "released " + dump(released));
    reply(res, 200, json{{"released", released}});
  }

  static void variables(WebServer& s, const Request&, Reply& res) {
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

  static void variable(WebServer& s, const Request& req, Reply& res) {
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

  static void runs(WebServer& s, const Request&, Reply& res) {
    const LiveValues::Snapshot live = s.plant_.live->snapshot();
    // Today's runs on the plant clock, and those of the last 30 minutes for the trend.
    const int64_t dayStart = live.plantMs - ((live.plantMs % 86'400'000) + 86'400'000) % 86'400'000;
    const int64_t from = std::min(dayStart, live.plantMs - 30 * 60'000);
    std::vector<SupplyRun> runs = s.plant_.history ? s.plant_.history->runsSince(from) : std::vector<SupplyRun>{};
    reply(res, 200, json{{"plantMs", live.plantMs}, {"dayStartMs", dayStart}, {"runs", runsJson(runs, live.plantMs)},
                         {"version", s.plant_.history ? s.plant_.history->version() : 0}});
  }

  static void log(WebServer& s, const Request& req, Reply& res) {
    uint32_t maxLevel = 3;
    uint32_t since = 0;
    if (const std::string level = req.param("level"); !level.empty()) {
      std::optional<uint32_t> parsed = logLevelFromName(level);
      if (!parsed) {
        fail(res, 400, "level must be CRITICAL, WARNING, INFO, DEBUG or 0..3");
        return;
      }
      maxLevel = *parsed;
    }
    if (const std::string text = req.param("since"); !text.empty()) {
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), since);
      if (ec != std::errc() || ptr != text.data() + text.size()) {
        fail(res, 400, "since must be a cycle number");
        return;
      }
    }
    std::vector<LogRecord> entries;
    if (s.plant_.logRecords) {
      for (LogRecord& r : s.plant_.logRecords()) {
        if (r.level <= maxLevel && r.tick >= since) entries.push_back(std::move(r));
      }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const LogRecord& a, const LogRecord& b) { return a.tick < b.tick; });
    constexpr std::size_t kMaxEntries = 500;
    if (entries.size() > kMaxEntries) entries.erase(entries.begin(), entries.end() - kMaxEntries);
    json list = json::array();
    for (const LogRecord& e : entries) list.push_back(logJson(e));
    reply(res, 200, json{{"messages", list}});
  }

  // One /events stream. Its connection thread calls read() whenever the socket can take more,
  // until the client goes, the server stops, or the connection sends nothing for the idle
  // timeout (a client that reads nothing fills its socket buffer).
  struct Stream {
    WebServer* server;
    uint64_t sequence = 0;
    bool started = false;
    Clock::time_point lastWrite = Clock::now();
    std::string pending;  // the text being sent, from `sent` on
    std::size_t sent = 0;

    static ssize_t read(void* cls, uint64_t, char* buffer, std::size_t max) {
      Stream& st = *static_cast<Stream*>(cls);
      WebServer& s = *st.server;
      if (st.sent == st.pending.size()) {
        st.pending.clear();
        st.sent = 0;
        if (!st.started) {
          st.started = true;
          st.pending = "retry: 2000\n\n";
        } else {
          const EventChannel::Event e = s.channel_.waitNewer(st.sequence, Clock::now() + std::chrono::milliseconds(250));
          if (s.stopping_.load() || s.channel_.closed()) return MHD_CONTENT_READER_END_OF_STREAM;
          if (e.sequence > st.sequence && e.text) {
            st.pending = eventText(e.sequence, *e.text);
            st.sequence = e.sequence;
          } else if (Clock::now() - st.lastWrite > s.config_.limits.idleTimeout / 2) {
            // A comment line: keeps a quiet stream within the idle timeout.
            st.pending = ": idle\n\n";
          } else {
            return 0;  // called again at once; the wait above keeps that from spinning
          }
          st.lastWrite = Clock::now();
        }
      }
      const std::size_t n = std::min(max, st.pending.size() - st.sent);
      std::memcpy(buffer, st.pending.data() + st.sent, n);
      st.sent += n;
      return static_cast<ssize_t>(n);
    }

    static void end(void* cls) {
      auto* st = static_cast<Stream*>(cls);
      st->server->eventClients_.fetch_sub(1);
      delete st;
    }
  };

  static void events(WebServer& s, const Request&, Reply& res) {
    if (s.eventClients_.fetch_add(1) >= s.config_.limits.maxEventClients) {
      s.eventClients_.fetch_sub(1);
      fail(res, 503, "too many event streams are open");
      return;
    }
    auto* stream = new Stream{&s, 0, false, Clock::now(), {}, 0};
    res.stream = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Stream::read, stream, &Stream::end);
    if (!res.stream) {
      Stream::end(stream);
      fail(res, 500, "cannot open the stream");
      return;
    }
    res.contentType = "text/event-stream";
    res.headers = {{"X-Accel-Buffering", "no"}};
  }

  // The checks a request passes when its headers are in, in this order, before its body is
  // read: room on the server, the Host header, the size of the headers, a known length, the
  // route and its method, the body's size, the token and its role, the content type of a
  // write. False and the refusal in `res` when one fails.
  static bool admit(WebServer& s, Request& req, const Route*& route, Reply& res) {
    const WebLimits& limits = s.config_.limits;
    const MHD_ConnectionInfo* socket = MHD_get_connection_info(req.connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (socket && socket->socket_context == &kShedMark) {
      res.headers = {{"Retry-After", "2"}, {"Connection", "close"}};
      fail(res, 503, "the server is busy: every connection is taken");
      return false;
    }
    // A page of another site that made its name resolve to this machine sends its own name.
    if (!acceptsHost(s, req.header("Host"))) {
      fail(res, 403, "the Host header must name this server (" + hostList(s) + ")");
      return false;
    }
    HeaderSizes sizes;
    MHD_get_connection_values(req.connection, MHD_HEADER_KIND, &countHeader, &sizes);
    if (sizes.count > limits.maxHeaderCount || sizes.bytes > limits.maxHeaderBytes) {
      fail(res, 431, "the request's headers are larger than " + std::to_string(limits.maxHeaderBytes) + " bytes or " +
                         std::to_string(limits.maxHeaderCount) + " lines");
      return false;
    }
    if (sizes.longestLine > limits.maxHeaderLineBytes) {
      fail(res, 400, "a header line is longer than " + std::to_string(limits.maxHeaderLineBytes) + " bytes");
      return false;
    }
    // A body without a length could be longer than any limit before it is seen whole.
    if (req.hasHeader("Transfer-Encoding")) {
      fail(res, 411, "a request body needs a Content-Length");
      return false;
    }
    route = routeOf(req.path);
    if (!route || !route->handler) {
      fail(res, 404, "no such resource: " + req.path);
      return false;
    }
    const bool isGet = route->method == "GET";
    if (req.method != route->method && !(isGet && req.method == "HEAD")) {
      res.headers = {{"Allow", isGet ? "GET, HEAD" : std::string(route->method)}};
      fail(res, 405, req.method + " is not allowed on " + req.path + "; it takes " + std::string(route->method));
      return false;
    }
    const std::string length = req.header("Content-Length");
    std::size_t bytes = 0;
    if (!length.empty() && (std::from_chars(length.data(), length.data() + length.size(), bytes).ec != std::errc() ||
                            bytes > limits.maxBodyBytes)) {
      fail(res, 413, "the body is larger than " + std::to_string(limits.maxBodyBytes) + " bytes");
      return false;
    }
    if (s.config_.users && route->token != Token::None) {
      std::string authorization = req.header("Authorization");
      if (authorization.empty() && route->token == Token::HeaderOrQuery && !req.param("access_token").empty())
        authorization = "Bearer " + req.param("access_token");
      std::optional<Identity> who = authorization.empty() ? std::nullopt : s.config_.users->identify(authorization);
      const bool needsToken = !isGet || !s.config_.address.loopback;
      if (!who && (needsToken || !authorization.empty())) {
        res.headers = {{"WWW-Authenticate", "Bearer"}};
        const char* why = authorization.empty() ? "this server needs a token: Authorization: Bearer <token>" : "the token is wrong";
        if (!isGet) auditRefusal(s, req, why);
        fail(res, 401, why);
        return false;
      }
      if (who && who->role < route->role) {
        const std::string why = who->user + " (" + std::string(roleName(who->role)) + ") may not use " + req.path +
                                ": it needs the role " + std::string(roleName(route->role));
        req.who = std::move(who);
        if (!isGet) auditRefusal(s, req, why);
        fail(res, 403, why);
        return false;
      }
      req.who = std::move(who);
    }
    if (!isGet && !isJsonContentType(req.header("Content-Type"))) {
      fail(res, 415, "writes take Content-Type: application/json");
      return false;
    }
    return true;
  }

  static MHD_Result access(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                           const char* upload, std::size_t* uploadSize, void** context) {
    WebServer& s = *static_cast<WebServer*>(cls);
    auto* exchange = static_cast<Exchange*>(*context);
    if (!exchange) {
      // The headers are in: check them. The request is answered at the next call, after its body
      // (a reply queued at this first call would make libmicrohttpd close the connection).
      exchange = new Exchange;
      *context = exchange;
      Request& req = exchange->request;
      req.connection = connection;
      req.method = method;
      req.path = url;
      Reply res;
      if (!admit(s, req, exchange->route, res)) return send(connection, res);
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      // Never more than the Content-Length that admit() found within maxBodyBytes.
      std::string& body = exchange->request.body;
      const std::size_t room = s.config_.limits.maxBodyBytes - std::min(body.size(), s.config_.limits.maxBodyBytes);
      body.append(upload, std::min(*uploadSize, room));
      *uploadSize = 0;
      return MHD_YES;
    }
    return run(s, *exchange);
  }

  static MHD_Result run(WebServer& s, Exchange& exchange) {
    Reply res;
    try {
      exchange.route->handler(s, exchange.request, res);
    } catch (const std::exception&) {
      res = Reply{};
      fail(res, 500, "internal error");
    }
    return send(exchange.request.connection, res);
  }

  static void completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    delete static_cast<Exchange*>(*context);
    *context = nullptr;
  }

  // A write refused before its body is read (no token, a wrong one, too small a role): in the
  // audit under the route's path, so that guessing tokens counts towards WRITES_REFUSED.
  static void auditRefusal(const WebServer& s, const Request& req, std::string_view why) {
    if (s.plant_.watcher) s.plant_.watcher->refused(auditName(req), req.path, "", why);
  }

  // The host's log line of a write, naming its user.
  static void note(const WebServer& s, const Request& req, const std::string& what) {
    if (!s.plant_.log) return;
    const std::string who = req.who ? req.who->user + " (" + std::string(roleName(req.who->role)) + ")" : "anonymous";
    s.plant_.log("web: " + who + " " + what);
  }

  static bool acceptsHost(const WebServer& s, std::string_view header) {
    if (s.config_.address.loopback && isLoopbackHostHeader(header)) return true;
    const std::string name = hostName(header);
    if (name.empty()) return false;
    return std::any_of(s.config_.hostNames.begin(), s.config_.hostNames.end(), [&](const std::string& n) { return lowerCase(n) == name; });
  }

  static std::string hostList(const WebServer& s) {
    std::string list = s.config_.address.loopback ? "127.0.0.1, [::1] or localhost" : "";
    for (const std::string& n : s.config_.hostNames) list += (list.empty() ? "" : ", ") + n;
    return list;
  }

  // Each accepted connection: TCP_NODELAY, so that a keep-alive client's next request is not
  // held back by Nagle's algorithm waiting for an acknowledgement; counted, and marked for 503
  // when it is beyond maxConnections.
  static void connectionNotice(void* cls, MHD_Connection* connection, void** socketContext,
                               MHD_ConnectionNotificationCode code) {
    WebServer& s = *static_cast<WebServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
        const int one = 1;
        setsockopt(info->connect_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      if (s.connections_.open.fetch_add(1) >= s.config_.limits.maxConnections) {
        *socketContext = &kShedMark;
        s.connections_.shed.fetch_add(1);
      }
    } else {
      s.connections_.open.fetch_sub(1);
    }
  }
};

WebServer::WebServer(WebPlant plant, WebConfig config) : plant_(std::move(plant)), config_(std::move(config)) {}

WebServer::~WebServer() { stop(); }

bool WebServer::start(std::string* error) {
  auto failWith = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  const std::string& host = config_.address.host;
  if (!config_.address.loopback && !config_.users)
    return failWith("serving " + host + " (not loopback) needs --http-users or --http-token-file");
  if (!config_.address.loopback && !config_.tls && !config_.insecure)
    return failWith("serving " + host + " (not loopback) needs --https-cert and --https-key, or --http-insecure");
  const WebLimits& limits = config_.limits;
  const std::string where = host + (config_.address.port == 0 ? " (any port)" : ":" + std::to_string(config_.address.port));

  // The listening socket is made here: its address, its queue, and the send buffer that every
  // accepted socket inherits (a fixed size, so a client that reads nothing blocks its writer
  // after that many bytes instead of after megabytes).
  const bool v6 = host.find(':') != std::string::npos;
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  if (v6) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(address);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(config_.address.port);
    if (inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr) != 1) return failWith("cannot listen on " + where);
    addressLength = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(address);
    a4.sin_family = AF_INET;
    a4.sin_port = htons(config_.address.port);
    if (inet_pton(AF_INET, host.c_str(), &a4.sin_addr) != 1) return failWith("cannot listen on " + where);
    addressLength = sizeof a4;
  }
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failWith("cannot listen on " + where);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const int sendBuffer = static_cast<int>(limits.socketSendBuffer);
  if (sendBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), addressLength) != 0 || listen(fd, limits.listenQueue) != 0) {
    close(fd);
    return failWith("cannot listen on " + where);
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port : reinterpret_cast<sockaddr_in&>(address).sin_port);

  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL | MHD_USE_ERROR_LOG;
  if (v6) flags |= MHD_USE_IPv6;
  if (config_.tls) flags |= MHD_USE_TLS;
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits.connectionMemory), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(limits.maxConnections + limits.shedConnections), nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(limits.perAddressConnections), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits.idleTimeout.count()), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Routes::completed), this},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Routes::connectionNotice), this},
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&quietLog), nullptr},
  };
  if (config_.tls) {
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(config_.tls->certificate.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(config_.tls->key.c_str())});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Routes::access, this, MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  if (!daemon_) {
    close(fd);
    port_ = 0;
    return failWith(config_.tls ? "cannot serve HTTPS on " + where + ": the certificate or key is not usable"
                                : "cannot serve on " + where);
  }
  publisher_ = std::thread([this] { publish(); });
  return true;
}

void WebServer::stop() {
  if (!daemon_ || stopping_.exchange(true)) return;
  // Wakes every stream first: their threads end within a wait, and the daemon joins them.
  channel_.close();
  MHD_stop_daemon(daemon_);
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
