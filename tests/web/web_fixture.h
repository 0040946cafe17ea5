// A web server over the program's real variables file, without a module: the test thread plays
// the collecting thread (it feeds LiveValues and the run history buffer by buffer), and the
// TraceWatcher only queues the forces and releases that the API asks for.
// Threads: the test thread; the server's own threads.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "host/web/plant_view.h"
#include "host/web/web_server.h"
#include "tests/web/http_client.h"

namespace host::web::test {

inline WebLimits testLimits() {
  WebLimits l;
  l.idleTimeout = std::chrono::seconds(3);
  l.minEventSpacing = std::chrono::milliseconds(0);
  return l;
}

class WebFixture : public ::testing::Test {
 protected:
  WebFixture()
      : catalog_(*VariableCatalog::load(ORVANTE_BINARY_DIR "/orvante-variables.csv", nullptr)),
        watcher_(catalog_, PlantClock::startingAtDay(20'000, 6 * 3600, 0)),
        history_(kSupplyOutputNames, [this](const Variable& v) { return watcher_.forced().count(v.index) != 0; }) {}
  ~WebFixture() override {
    if (server_) server_->stop();
    momentary_.stop();
  }

  void startServer(WebLimits limits = testLimits(), std::shared_ptr<const WebUsers> users = nullptr,
                   std::optional<TlsFiles> tls = std::nullopt) {
    WebConfig config;
    config.address = ListenAddress{"127.0.0.1", 0, true};
    config.users = std::move(users);
    config.tls = std::move(tls);
    config.limits = limits;
    startWith(std::move(config));
  }

  void startWith(WebConfig config) {
    WebPlant plant;
    plant.catalog = &catalog_;
    plant.watcher = &watcher_;
    plant.live = &live_;
    plant.history = &history_;
    plant.logRecords = [this] {
      std::lock_guard lock(logMutex_);
      return logRecords_;
    };
    plant.reserved = {"CLOCK_SECONDS"};
    plant.labels = &labels_;
    plant.momentary = &momentary_;
    plant.valueWait = std::chrono::milliseconds(200);
    plant.log = [this](const std::string& line) {
      std::lock_guard lock(logMutex_);
      hostLog_.push_back(line);
    };
    plant.linkStatus = [this] {
      std::lock_guard lock(logMutex_);
      return links_;
    };
    server_ = std::make_unique<WebServer>(std::move(plant), std::move(config));
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
  }

  // The links the state reports from now on.
  void setLinks(std::vector<LinkState> links) {
    std::lock_guard lock(logMutex_);
    links_ = std::move(links);
  }

  // The host's log lines of the writes so far.
  std::vector<std::string> hostLog() {
    std::lock_guard lock(logMutex_);
    return hostLog_;
  }

  // One buffer: the given values (console syntax) of cycle `tick` at plant time `plantMs`.
  void feed(uint32_t tick, int64_t plantMs, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, text] : values) {
      const Variable* v = catalog_.find(name);
      ASSERT_TRUE(v) << name;
      ParsedValue parsed = parseValue(v->type, text);
      ASSERT_TRUE(parsed.value) << name << " " << text;
      const Change change{v, tick, plantMs, plantMs, *parsed.value, false};
      live_.onChange(change);
      history_.onChange(change);
    }
    live_.onCycle(tick, plantMs, plantMs);
  }

  // The program right after start-up, at 06:00 on the plant clock.
  void feedStartup(uint32_t tick = 1, int64_t elapsedMs = 20) {
    feed(tick, kDay + 6 * 3'600'000 + elapsedMs,
         {{"AUTO_MODE", "FALSE"}, {"MANUAL_MODE", "FALSE"}, {"AUTO_ARMED", "FALSE"}, {"SUPPLY_OUT_1", "FALSE"},
          {"SUPPLY_OUT_2", "FALSE"}, {"SUPPLY_OUT_3", "FALSE"}, {"STATUS_LAMP", "TRUE"}, {"SUPPLY_LAMP", "FALSE"},
          {"STARTUP_TIMER.ET", "T#" + std::to_string(elapsedMs) + "ms"}});
  }

  HttpClient client() { return HttpClient(server_->port()); }

  static nlohmann::json body(const std::optional<HttpReply>& r) {
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  }

  // A message of the rings, as the host's log printer hands it over.
  void addLog(LogRecord record) {
    std::lock_guard lock(logMutex_);
    logRecords_.push_back(std::move(record));
  }

  static constexpr int64_t kDay = int64_t{20'000} * 86'400'000;  // plant midnight of the test's day

  VariableCatalog catalog_;
  TraceWatcher watcher_;
  LiveValues live_;
  PlantHistory history_;
  std::vector<LinkState> links_;  // guarded by logMutex_
  OutputLabels labels_;
  MomentaryCommands momentary_{catalog_, watcher_};
  std::mutex logMutex_;
  std::vector<LogRecord> logRecords_;
  std::vector<std::string> hostLog_;
  std::unique_ptr<WebServer> server_;
};

}  // namespace host::web::test
