// orvante-host's web page hooks (see web_frontend.h).
#include "host/web/web_frontend.h"

#include "host/web/plant_view.h"

namespace host::web {

void addWebOptions(CLI::App& app, WebOptions& options) {
  app.add_option("--http", options.http,
                 "serve the operator's page and JSON API on [ADDR:]PORT (address default 127.0.0.1; port 0: any free one)");
  app.add_option("--http-token-file", options.tokenFile,
                 "file whose first line is the token that every web write must send as 'Authorization: Bearer TOKEN'; "
                 "required for a non-loopback --http address");
}

std::unique_ptr<WebFrontEnd> WebFrontEnd::prepare(const WebOptions& options, std::string* error) {
  error->clear();
  if (options.http.empty()) {
    if (!options.tokenFile.empty()) *error = "--http-token-file: given without --http";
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
  if (!options.tokenFile.empty()) {
    std::optional<AccessToken> token = AccessToken::load(options.tokenFile, &why);
    if (!token) {
      *error = "--http-token-file: " + why;
      return nullptr;
    }
    config.token = std::move(*token);
  }
  if (!config.address.loopback && !config.token) {
    *error = "--http " + options.http + ": an address other than loopback is served only with --http-token-file";
    return nullptr;
  }
  return std::unique_ptr<WebFrontEnd>(new WebFrontEnd(std::move(config)));
}

void WebFrontEnd::attach(const VariableCatalog& catalog, TraceWatcher& watcher,
                         std::function<std::vector<std::string>()> logHistory, std::set<std::string> reserved,
                         ExtraRoutes extraRoutes) {
  history_ = std::make_unique<PlantHistory>(kSupplyOutputNames);
  watcher.addSink(&live_);
  watcher.addSink(history_.get());
  for (const std::string& name : kShownVariables) {
    if (const Variable* v = catalog.find(name)) watcher.trace(v->index);
  }
  WebPlant plant;
  plant.catalog = &catalog;
  plant.watcher = &watcher;
  plant.live = &live_;
  plant.history = history_.get();
  plant.logHistory = std::move(logHistory);
  plant.reserved = std::move(reserved);
  plant.extraRoutes = std::move(extraRoutes);
  server_ = std::make_unique<WebServer>(std::move(plant), config_);
}

bool WebFrontEnd::start(std::string* error) { return server_ && server_->start(error); }

std::string WebFrontEnd::url() const {
  const std::string& host = config_.address.host;
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "http://" + shown + ":" + std::to_string(server_ ? server_->port() : 0) + "/";
}

void WebFrontEnd::stop() {
  live_.close();
  if (server_) server_->stop();
}

}  // namespace host::web
