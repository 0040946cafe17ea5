// orvante-host's web page hooks (see web_frontend.h).
#include "host/web/web_frontend.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "host/web/plant_view.h"

namespace host::web {

// CLI11 keeps references to the fields of `options` and fills them when the command line is
// parsed, so the object must outlive the parsing. Only the form of the arguments is settled here,
// such as the two values of --add-user; how the options fit together is checked in
// WebFrontEnd::prepare() and addWebUser().
void addWebOptions(CLI::App& app, WebOptions& options) {
  app.add_option("--http", options.http,
                 "serve the operator's page and JSON API on [ADDR:]PORT (address default 127.0.0.1; port 0: any free one)");
  app.add_option("--http-token-file", options.tokenFile,
                 "file whose first line is a token that signs in as one engineer ('Authorization: Bearer TOKEN')");
  app.add_option("--http-users", options.usersFile,
                 "users file (NAME ROLE HASH lines; roles viewer, operator, engineer): writes need a token of a role "
                 "that may make them, and reads off loopback need one too");
  app.add_option("--http-host", options.hostNames,
                 "a Host name the page may be reached by (repeatable or a comma list; default: the bound address and "
                 "this machine's host name)")
      ->delimiter(',');
  app.add_option("--https-cert", options.httpsCert, "serve HTTPS with this certificate chain (PEM; with --https-key)");
  app.add_option("--https-key", options.httpsKey, "the private key (PEM) of --https-cert");
  app.add_flag("--http-insecure", options.insecure, "allow plain HTTP on an address other than loopback");
  app.add_option("--add-user", options.addUser, "add a user to --http-users FILE, print its new token once, and exit")
      ->expected(2)
      ->type_name("NAME ROLE");
}

// Call it only when --add-user was given: it indexes both elements of addUser, which expected(2)
// on the option provides. The exit status is 2 for wrong options, 1 when WebUsers::addUser()
// fails, and 0 once the token is printed.
int addWebUser(const WebOptions& options, std::ostream& out, std::ostream& err) {
  if (options.usersFile.empty()) {
    err << "orvante-host: --add-user needs --http-users FILE\n";
    return 2;
  }
  std::optional<Role> role = roleFromName(options.addUser[1]);
  if (!role) {
    err << "orvante-host: --add-user: the role must be viewer, operator or engineer\n";
    return 2;
  }
  std::string error;
  std::optional<std::string> token = WebUsers::addUser(options.usersFile, options.addUser[0], *role, &error);
  if (!token) {
    err << "orvante-host: --add-user: " << error << "\n";
    return 1;
  }
  out << "token of " << options.addUser[0] << " (" << roleName(*role) << "), shown only now:\n" << *token << "\n" << std::flush;
  return 0;
}

namespace {

// Empty only when the file cannot be opened. An empty file gives an empty string, so it passes as
// read.
std::optional<std::string> readWhole(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The buffer starts zeroed and gethostname() is told of one byte less, so the text is terminated
// even if a long name is cut. A failure gives an empty name, which prepare() does not add to the
// accepted hosts.
std::string machineName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

// Turns the options into a WebConfig, stopping at the first problem. It reads the named files but
// opens no socket; that waits for start(). A caller must look at *error to tell "no web server
// wanted" from "options wrong", since both return nullptr.
std::unique_ptr<WebFrontEnd> WebFrontEnd::prepare(const WebOptions& options, std::string* error) {
  error->clear();
  if (options.http.empty()) {
    // Options that mean nothing without --http are refused rather than ignored. Only the first one
    // present is reported, and a lone --https-key is reported under --https-cert.
    const std::pair<bool, const char*> given[] = {{!options.tokenFile.empty(), "--http-token-file"},
                                                  {!options.usersFile.empty(), "--http-users"},
                                                  {!options.hostNames.empty(), "--http-host"},
                                                  {!options.httpsCert.empty() || !options.httpsKey.empty(), "--https-cert"},
                                                  {options.insecure, "--http-insecure"}};
    for (const auto& [present, name] : given) {
      if (present) {
        *error = std::string(name) + ": given without --http";
        break;
      }
    }
    return nullptr;
  }
  std::string why;
  std::optional<ListenAddress> address = parseListenAddress(options.http, &why);
  if (!address) {
    *error = "--http: " + why;
    return nullptr;
  }
  WebConfig config;
  config.address = *address;
  // Has to come before either file is loaded: both fill config.users, and the second would replace
  // the first.
  if (!options.tokenFile.empty() && !options.usersFile.empty()) {
    *error = "--http-token-file and --http-users: give one of them";
    return nullptr;
  }
  if (!options.tokenFile.empty()) {
    std::optional<AccessToken> token = AccessToken::load(options.tokenFile, &why);
    if (!token) {
      *error = "--http-token-file: " + why;
      return nullptr;
    }
    config.users = WebUsers::fromToken(std::move(*token));
  }
  if (!options.usersFile.empty()) {
    config.users = WebUsers::load(options.usersFile, &why);
    if (!config.users) {
      *error = "--http-users: " + why;
      return nullptr;
    }
  }
  // True when exactly one of the two is given; neither, or both, passes.
  if (options.httpsCert.empty() != options.httpsKey.empty()) {
    *error = "--https-cert and --https-key: give both";
    return nullptr;
  }
  if (!options.httpsCert.empty()) {
    std::optional<std::string> cert = readWhole(options.httpsCert);
    std::optional<std::string> key = readWhole(options.httpsKey);
    // If both files are unreadable the message names the certificate. The key is named only when
    // the certificate was read.
    if (!cert || !key) {
      *error = std::string(cert ? "--https-key" : "--https-cert") + ": cannot read " + (cert ? options.httpsKey : options.httpsCert);
      return nullptr;
    }
    // The contents are kept, not the paths, because the server hands libmicrohttpd the PEM text
    // from memory.
    config.tls = TlsFiles{std::move(*cert), std::move(*key)};
  }
  config.insecure = options.insecure;
  config.hostNames = options.hostNames;
  // Names given with --http-host replace these defaults rather than add to them. On a loopback
  // address the server also accepts the loopback names, whatever this list holds.
  if (config.hostNames.empty()) {
    // The bound address (unless it is every address) and this machine's name.
    if (config.address.host != "0.0.0.0" && config.address.host != "::") config.hostNames.push_back(config.address.host);
    if (std::string name = machineName(); !name.empty()) config.hostNames.push_back(name);
  }
  // Comes after the users are loaded, since it tests the result. --http-insecure does not lift
  // this rule: it only stands in for the certificate in the next check. WebServer::start() repeats
  // both checks on the finished config.
  if (!config.address.loopback && !config.users) {
    *error = "--http " + options.http + ": an address other than loopback is served only with --http-users or --http-token-file";
    return nullptr;
  }
  if (!config.address.loopback && !config.tls && !config.insecure) {
    *error = "--http " + options.http + ": an address other than loopback is served only over HTTPS (--https-cert, "
             "--https-key) or with --http-insecure";
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<WebFrontEnd>(new WebFrontEnd(std::move(config)));
}

// The watcher receives pointers to live_ and history_, and the server keeps pointers to the
// catalog, the watcher, the labels and the momentary commands. All of them must therefore stay
// alive while buffers are collected or requests served. The history is created before the sinks
// are added because its address is needed there.
void WebFrontEnd::attach(const VariableCatalog& catalog, TraceWatcher& watcher,
                         std::function<std::vector<LogRecord>()> logRecords, std::set<std::string> reserved,
                         const OutputLabels* labels, MomentaryCommands* momentary,
                         std::function<void(const std::string&)> log, ExtraRoutes extraRoutes) {
  history_ = std::make_unique<PlantHistory>(
      kSupplyOutputNames, [&watcher](const Variable& v) { return watcher.forced().count(v.index) != 0; });
  watcher.addSink(&live_);
  watcher.addSink(history_.get());
  for (const std::string& name : kShownVariables) {
    // A name that this program's catalog lacks is skipped without an error; its value is then
    // simply missing from the state.
    if (const Variable* v = catalog.find(name)) watcher.trace(v->index);
  }
  WebPlant plant;
  plant.catalog = &catalog;
  plant.watcher = &watcher;
  plant.live = &live_;
  plant.history = history_.get();
  plant.logRecords = std::move(logRecords);
  plant.reserved = std::move(reserved);
  plant.labels = labels;
  plant.momentary = momentary;
  plant.log = std::move(log);
  plant.extraRoutes = std::move(extraRoutes);
  // config_ is copied, not moved, because url() still reads the address and the TLS setting from
  // it.
  server_ = std::make_unique<WebServer>(std::move(plant), config_);
}

// Has an effect only after attach() has created the server; before that the function is dropped.
void WebFrontEnd::setLinkStatus(std::function<std::vector<LinkState>()> status) {
  if (server_) server_->setLinkStatus(std::move(status));
}

// Without attach() there is no server, and the result is false with *error left as it was.
bool WebFrontEnd::start(std::string* error) { return server_ && server_->start(error); }

std::string WebFrontEnd::url() const {
  const std::string& host = config_.address.host;
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(config_.tls ? "https://" : "http://") + shown + ":" + std::to_string(server_ ? server_->port() : 0) + "/";
}

// The publisher thread waits on live_ for new buffers, so live_ is closed before server_->stop()
// joins that thread. It can be called without a server, and again later, since WebServer::stop()
// returns at once the second time.
void WebFrontEnd::stop() {
  live_.close();
  if (server_) server_->stop();
}

}  // namespace host::web
