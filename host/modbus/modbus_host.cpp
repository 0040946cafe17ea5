// The Modbus options and the start and stop of the server and the link (see modbus_host.h).
#include "host/modbus/modbus_host.h"

#include <charconv>

namespace host::modbus {
namespace {

std::optional<uint16_t> parsePort(std::string_view text) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// The variable the host's clock feed owns may be read, never written by a peer.
std::optional<std::string> clockWritten(const ModbusMap& map) {
  for (const MapEntry& e : map.entries()) {
    if ((e.access == Access::ReadWrite || e.access == Access::In) && upperCase(e.variable->name) == kClockVariable)
      return "line " + std::to_string(e.line) + ": CLOCK_SECONDS is fed by the host's clock; map it ro";
  }
  return std::nullopt;
}

}  // namespace

void addModbusOptions(CLI::App& app, ModbusOptions& o) {
  app.add_flag("--modbus-map", o.printMap, "print the Modbus map in force (and the remote I/O map with --modbus-io) and exit");
  app.add_option("--modbus-map-file", o.mapFile, "the Modbus server's map: CSV lines variable,table,address,access");
  app.add_option("--modbus-server", o.server, "serve Modbus TCP on [ADDR:]PORT (default address 127.0.0.1; 0.0.0.0 for every interface)");
  app.add_option("--modbus-allow", o.allow, "accept Modbus clients only from these IPv4 blocks (CIDR, e.g. 192.168.10.0/24)");
  app.add_option("--modbus-io", o.io, "remote I/O: a Modbus TCP device at HOST:PORT that gets the outputs and gives the inputs");
  app.add_option("--modbus-io-map", o.ioMap, "the remote I/O map: CSV lines variable,table,address,access (out or in)");
  app.add_option("--modbus-io-poll", o.ioPollMs, "read the remote I/O inputs every MS milliseconds")->capture_default_str();
}

std::unique_ptr<ModbusHost> ModbusHost::prepare(const ModbusOptions& o, const VariableCatalog& catalog, bool simulating,
                                                std::string* error) {
  error->clear();
  const bool any = o.printMap || !o.mapFile.empty() || !o.server.empty() || !o.allow.empty() || !o.io.empty() ||
                   !o.ioMap.empty();
  if (!any) return nullptr;
  auto refuse = [&](const std::string& why) -> std::unique_ptr<ModbusHost> {
    *error = why;
    return nullptr;
  };

  std::optional<ModbusMap> serverMap = o.mapFile.empty() ? ModbusMap::defaultServerMap(catalog)
                                                         : ModbusMap::load(o.mapFile, catalog, MapKind::Server, error);
  if (!serverMap) return refuse("--modbus-map-file " + *error);
  if (auto why = clockWritten(*serverMap)) return refuse("--modbus-map-file " + o.mapFile + ": " + *why);
  std::optional<ModbusMap> ioMap = o.ioMap.empty() ? ModbusMap::defaultRemoteIoMap(catalog)
                                                   : ModbusMap::load(o.ioMap, catalog, MapKind::RemoteIo, error);
  if (!ioMap) return refuse("--modbus-io-map " + *error);
  if (auto why = clockWritten(*ioMap)) return refuse("--modbus-io-map " + o.ioMap + ": " + *why);

  std::unique_ptr<ModbusHost> host(new ModbusHost(o, std::move(*serverMap), std::move(*ioMap)));
  if (o.printMap) return host;

  if (!o.server.empty()) {
    const std::size_t colon = o.server.rfind(':');
    const std::string address = colon == std::string::npos ? "127.0.0.1" : o.server.substr(0, colon);
    const std::optional<uint16_t> port = parsePort(colon == std::string::npos ? o.server : o.server.substr(colon + 1));
    if (!port || !parseIpv4(address))
      return refuse("--modbus-server: expected [ADDR:]PORT with an IPv4 address, got '" + o.server + "'");
    host->serverSettings_.address = address;
    host->serverSettings_.port = *port;
    for (const std::string& cidr : o.allow) {
      std::string why;
      if (!host->serverSettings_.allow.add(cidr, &why)) return refuse("--modbus-allow: " + why);
    }
  } else if (!o.allow.empty() || !o.mapFile.empty()) {
    return refuse(std::string(o.allow.empty() ? "--modbus-map-file" : "--modbus-allow") + " needs --modbus-server");
  }
  if (!o.io.empty()) {
    const std::size_t colon = o.io.rfind(':');
    const std::optional<uint16_t> port = colon == std::string::npos ? std::nullopt : parsePort(o.io.substr(colon + 1));
    if (!port || *port == 0 || !parseIpv4(o.io.substr(0, colon)))
      return refuse("--modbus-io: expected HOST:PORT with an IPv4 address, got '" + o.io + "'");
    host->ioSettings_.host = o.io.substr(0, colon);
    host->ioSettings_.port = *port;
    if (o.ioPollMs < 1) return refuse("--modbus-io-poll: expected a number of milliseconds from 1 on");
    host->ioSettings_.poll = std::chrono::milliseconds(o.ioPollMs);
  } else if (!o.ioMap.empty()) {
    return refuse("--modbus-io-map needs --modbus-io");
  }
  if (simulating) return refuse("--modbus-server and --modbus-io serve a real-time run, not --simulate");
  return host;
}

std::string ModbusHost::formatMaps() const {
  std::string text = serverMap_.format();
  if (!options_.io.empty() || !options_.ioMap.empty()) text += "\n" + ioMap_.format();
  return text;
}

bool ModbusHost::listen(std::string* error) {
  if (options_.server.empty()) return true;
  server_ = std::make_unique<ModbusServer>(serverMap_, values_, nullptr, nullptr);
  if (!server_->listen(serverSettings_, error)) {
    *error = "--modbus-server: " + *error;
    server_.reset();
    return false;
  }
  return true;
}

void ModbusHost::attach(TraceWatcher& watcher) {
  watcher.addSink(&values_);
  if (!options_.server.empty()) {
    for (const MapEntry& e : serverMap_.entries()) watcher.trace(e.variable->index);
  }
  if (!options_.io.empty()) {
    for (const MapEntry& e : ioMap_.entries()) watcher.trace(e.variable->index);
  }
}

void ModbusHost::start(TraceWatcher& watcher, std::function<void(const std::string&)> log) {
  auto force = [&watcher](const Variable& v, const Value& value) { watcher.force(v.index, value); };
  if (server_) {
    // Announced once a buffer has shown every mapped variable: from then on no read is
    // answered "busy" for want of a value.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (bool all = false; !all;) {
      const LiveValues::Snapshot shown = values_.snapshot();
      all = true;
      for (const MapEntry& e : serverMap_.entries()) all = all && shown.values.count(e.variable->index) != 0;
      if (!all && std::chrono::steady_clock::now() >= deadline) {
        log("modbus: no trace buffer has shown the mapped variables yet; reads are answered busy until one does");
        break;
      }
      if (!all) values_.waitNewer(shown.version, deadline);
    }
    server_->setCallbacks(
        [&watcher](const Variable& v, const Value& value, std::string_view client) {
          watcher.force(v.index, value, "modbus " + std::string(client));
        },
        log);
    server_->start();
    log("modbus server listening on " + server_->endpoint());
  }
  if (!options_.io.empty()) {
    std::lock_guard lock(mutex_);
    io_ = std::make_unique<RemoteIo>(ioMap_, values_, force, log, ioSettings_);
    io_->start();
  }
}

void ModbusHost::stop() {
  if (io_) io_->stop();
  values_.close();  // wakes a connection that waits for its write to show
  if (server_) server_->stop();
}

std::vector<std::string> ModbusHost::status() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  if (server_) lines.push_back(server_->status());
  if (io_) lines.push_back(io_->status());
  return lines;
}

}  // namespace host::modbus
