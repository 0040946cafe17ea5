// The Modbus options and the start and stop of the server and the link (see modbus_host.h).
#include "host/modbus/modbus_host.h"

#include <algorithm>

#include "application/orvante_plant.h"
#include "host/net/listen_address.h"

namespace host::modbus {
namespace {

// The variable the host's clock feed owns may be read, never written by a peer.
std::optional<std::string> clockWritten(const ModbusMap& map) {
  // Covers both kinds of map: ReadWrite is how a server map lets clients write, In how a remote
  // I/O map lets the device set a variable. The first offending entry is reported with its line.
  for (const MapEntry& e : map.entries()) {
    if (!e.variable) continue;  // an alarm's entry
    if ((e.access == Access::ReadWrite || e.access == Access::In) && upperCase(e.variable->name) == kClockVariable)
      return "line " + std::to_string(e.line) + ": " + std::string(orvante::plant::kClockVariable) + " is fed by the host's clock; map it ro";
  }
  return std::nullopt;
}

// Names an entry for the conflict message; a line of 0 leaves the line part out.
std::string describe(const MapEntry& e) {
  return std::string(tableName(e.table)) + " " + std::to_string(e.address) + ", " + std::string(accessName(e.access)) +
         (e.line ? ", line " + std::to_string(e.line) : "");
}

// One owner per variable: a variable that a SCADA may write (server rw) and the device's input
// sets (remote I/O in) would be overwritten by one without a word to the other.
std::optional<std::string> twoOwners(const ModbusMap& server, const std::string& serverSource, const ModbusMap& io,
                                     const std::string& ioSource, const std::vector<std::string>& shared) {
  for (const MapEntry& s : server.entries()) {
    if (s.access != Access::ReadWrite || !s.variable) continue;
    // Upper case on both sides lets --modbus-shared name a variable in any case.
    const std::string name = upperCase(s.variable->name);
    if (std::any_of(shared.begin(), shared.end(), [&](const std::string& n) { return upperCase(n) == name; })) continue;
    for (const MapEntry& i : io.entries()) {
      // The variables themselves are compared, not their names; prepare() builds both maps from
      // the same catalog.
      if (i.access == Access::In && i.variable == s.variable)
        return s.variable->name + " is written by two sources: the server's map (" + serverSource + ": " + describe(s) +
               ") and the remote I/O map (" + ioSource + ": " + describe(i) + "); map it ro in one of them, or say " +
               "--modbus-shared " + s.variable->name + " if both are meant";
    }
  }
  return std::nullopt;
}

// A client's name in the audit: its forces and acknowledgements.
std::string auditName(std::string_view client) { return "modbus " + std::string(client); }

}  // namespace

// Only binds options to the fields of `o`, which CLI11 fills while parsing, so `o` must live until
// then. Ranges and combinations are checked afterwards in prepare().
void addModbusOptions(CLI::App& app, ModbusOptions& o) {
  app.add_flag("--modbus-map", o.printMap, "print the Modbus map in force (and the remote I/O map with --modbus-io) and exit");
  app.add_option("--modbus-map-file", o.mapFile, "the Modbus server's map: CSV lines variable,table,address,access");
  app.add_option("--modbus-server", o.server,
                 "serve Modbus TCP on [ADDR:]PORT (default address 127.0.0.1; 0.0.0.0 or [::] for every interface; a host name or [IPv6])");
  app.add_option("--modbus-allow", o.allow,
                 "accept Modbus clients only from these blocks or hosts (192.168.10.0/24, fd00::/64, ::1/128, localhost)");
  app.add_option("--modbus-max-per-peer", o.maxPerPeer, "Modbus connections one client address may hold at once")
      ->capture_default_str();
  app.add_option("--modbus-io", o.io, "remote I/O: a Modbus TCP device at HOST:PORT ([IPv6]:PORT) that gets the outputs and gives the inputs");
  app.add_option("--modbus-io-map", o.ioMap, "the remote I/O map: CSV lines variable,table,address,access (out or in)[,safe[,unit]]");
  app.add_option("--modbus-io-poll", o.ioPollMs, "read the remote I/O inputs every MS milliseconds")->capture_default_str();
  app.add_option("--modbus-io-unit", o.ioUnit, "the remote I/O device's unit id (1, most devices' default; 255 for some gateways)")
      ->capture_default_str();
  app.add_option("--modbus-shared", o.shared,
                 "variables that both a Modbus client (server rw) and the remote I/O device (in) may write");
}

// Checks the options and builds the host without opening a connection or starting anything;
// listen(), attach() and start() do the rest. Nullptr has two meanings: with an empty *error no
// Modbus option was given, otherwise *error says why the options were refused.
std::unique_ptr<ModbusHost> ModbusHost::prepare(const ModbusOptions& o, const VariableCatalog& catalog, bool simulating,
                                                std::string* error) {
  error->clear();
  // The limits with defaults (connections per peer, poll time, unit id) are not counted: given
  // alone they ask for nothing, and their ranges are then not checked.
  const bool any = o.printMap || !o.mapFile.empty() || !o.server.empty() || !o.allow.empty() || !o.io.empty() ||
                   !o.ioMap.empty() || !o.shared.empty();
  if (!any) return nullptr;
  auto refuse = [&](const std::string& why) -> std::unique_ptr<ModbusHost> {
    *error = why;
    return nullptr;
  };

  // The remote I/O map comes first because the built-in server map depends on it. It is loaded
  // even without --modbus-io, so a bad map file is refused in that case too.
  std::optional<ModbusMap> ioMap = o.ioMap.empty() ? ModbusMap::defaultRemoteIoMap(catalog)
                                                   : ModbusMap::load(o.ioMap, catalog, MapKind::RemoteIo, error);
  if (!ioMap) return refuse("--modbus-io-map " + *error);
  if (auto why = clockWritten(*ioMap)) return refuse("--modbus-io-map " + o.ioMap + ": " + *why);
  const bool io = !o.io.empty();
  // The built-in server map leaves what the device owns read-only.
  std::optional<ModbusMap> serverMap = o.mapFile.empty() ? ModbusMap::defaultServerMap(catalog, io ? &*ioMap : nullptr)
                                                         : ModbusMap::load(o.mapFile, catalog, MapKind::Server, error);
  if (!serverMap) return refuse("--modbus-map-file " + *error);
  if (auto why = clockWritten(*serverMap)) return refuse("--modbus-map-file " + o.mapFile + ": " + *why);

  // Both maps move into the host here, so the checks below must read host->serverMap_ and
  // host->ioMap_. A later refusal destroys the host again.
  std::unique_ptr<ModbusHost> host(new ModbusHost(o, std::move(*serverMap), std::move(*ioMap)));
  std::string why;
  if (!o.server.empty()) {
    const std::optional<ListenAddress> address = parseListenAddress(o.server, &why);
    if (!address) return refuse("--modbus-server: " + why);
    host->serverSettings_.address = address->host;
    host->serverSettings_.port = address->port;
    // Host names are resolved here, once, so a name that does not resolve refuses the start. With
    // no --modbus-allow the filter stays empty and accepts every client.
    for (const std::string& block : o.allow) {
      if (!host->serverSettings_.allow.add(block, &why)) return refuse("--modbus-allow: " + why);
    }
    // The limit per address may not exceed the server's limit for all clients together, since it
    // could never be reached.
    if (o.maxPerPeer < 1 || o.maxPerPeer > host->serverSettings_.maxClients)
      return refuse("--modbus-max-per-peer: expected a number from 1 to " +
                    std::to_string(host->serverSettings_.maxClients));
    host->serverSettings_.maxPerPeer = o.maxPerPeer;
  } else if (!o.allow.empty() || (!o.mapFile.empty() && !o.printMap)) {  // a map alone may be printed
    // When both options are given without a server, the message names --modbus-allow.
    return refuse(std::string(o.allow.empty() ? "--modbus-map-file" : "--modbus-allow") + " needs --modbus-server");
  }
  if (io) {
    const std::optional<ConnectAddress> address = parseConnectAddress(o.io, &why);
    if (!address) return refuse("--modbus-io: " + why);
    host->ioSettings_.host = address->host;
    host->ioSettings_.port = address->port;
    if (o.ioPollMs < 1) return refuse("--modbus-io-poll: expected a number of milliseconds from 1 on");
    host->ioSettings_.poll = std::chrono::milliseconds(o.ioPollMs);
    // Checked before the cast below, which would turn 256 into 0.
    if (o.ioUnit < 0 || o.ioUnit > 255) return refuse("--modbus-io-unit: expected a unit id from 0 to 255");
    host->ioSettings_.unit = static_cast<uint8_t>(o.ioUnit);
  } else if (!o.ioMap.empty() && !o.printMap) {
    return refuse("--modbus-io-map needs --modbus-io");
  }
  // A misspelled name would match nothing in twoOwners() and leave the user with an unexplained
  // conflict, so it is refused by name.
  for (const std::string& name : o.shared) {
    if (!catalog.find(name)) return refuse("--modbus-shared: unknown variable '" + name + "'");
  }
  // Two writers can only meet when both the server and the remote I/O are asked for; with one of
  // them absent its map is never served.
  if (!o.server.empty() && io) {
    const std::string serverSource = o.mapFile.empty() ? "built in" : o.mapFile;
    const std::string ioSource = o.ioMap.empty() ? "built in" : o.ioMap;
    if (auto conflict = twoOwners(host->serverMap_, serverSource, host->ioMap_, ioSource, o.shared))
      return refuse("one owner per variable: " + *conflict);
  }
  // Comes after the checks above, so a printed map has passed them, and before the simulation
  // check, so maps can be printed together with --simulate.
  if (o.printMap) return host;
  if (simulating && (!o.server.empty() || io))
    return refuse("--modbus-server and --modbus-io serve a real-time run, not --simulate");
  return host;
}

std::string ModbusHost::formatMaps() const {
  std::string text = serverMap_.format();
  // The remote I/O map is always held but shown only when an option concerns it.
  if (!options_.io.empty() || !options_.ioMap.empty()) text += "\n" + ioMap_.format();
  return text;
}

// Kept apart from start() so that a failure reaches the caller as an error. With no server asked
// for it succeeds and server_ stays null, which start(), stop() and status() take as no server.
bool ModbusHost::listen(std::string* error) {
  if (options_.server.empty()) return true;
  // The two null arguments are filled by start() through setCallbacks(), once there is a watcher
  // to force values on.
  server_ = std::make_unique<ModbusServer>(serverMap_, values_, nullptr, nullptr);
  if (!server_->listen(serverSettings_, error)) {
    *error = "--modbus-server: " + *error;
    server_.reset();
    return false;
  }
  return true;
}

// Subscribes values_ to the trace and asks for every variable the active maps name. Call it before
// start(), which waits for those values to appear. It goes by the options and not by server_, so
// it does not depend on listen().
void ModbusHost::attach(TraceWatcher& watcher) {
  watcher.addSink(&values_);
  if (!options_.server.empty()) {
    // Entries of alarms have no variable and nothing to trace.
    for (const MapEntry& e : serverMap_.entries())
      if (e.variable) watcher.trace(e.variable->index);
  }
  if (!options_.io.empty()) {
    for (const MapEntry& e : ioMap_.entries()) watcher.trace(e.variable->index);
  }
}

// The callbacks built here hold the watcher by reference, so it must outlive the server and the
// remote I/O. May block for up to about five seconds while the first values come in.
void ModbusHost::start(TraceWatcher& watcher, std::function<void(const std::string&)> log) {
  auto force = [&watcher](const Variable& v, const Value& value) { watcher.force(v.index, value); };
  if (server_) {
    // Announced once a buffer has shown every mapped variable: from then on no read is
    // answered "busy" for want of a value.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Each round checks one snapshot and then waits for a version newer than that one, so a buffer
    // arriving between check and wait is not missed. At the deadline the server is started anyway,
    // after one log line.
    for (bool all = false; !all;) {
      const LiveValues::Snapshot shown = values_.snapshot();
      all = true;
      for (const MapEntry& e : serverMap_.entries()) all = all && (!e.variable || shown.values.count(e.variable->index) != 0);
      if (!all && std::chrono::steady_clock::now() >= deadline) {
        log("modbus: no trace buffer has shown the mapped variables yet; reads are answered busy until one does");
        break;
      }
      if (!all) values_.waitNewer(shown.version, deadline);
    }
    // Callbacks, alarms and the refusal hook are all set before server_->start(), so the first
    // client already finds them. The client's audit name goes along with each force.
    server_->setCallbacks(
        [&watcher](const Variable& v, const Value& value, std::string_view client) {
          watcher.force(v.index, value, auditName(client));
        },
        log);
    ModbusServer::Alarms alarms{alarmStates, {}};
    // Without a hook alarms.acknowledge stays empty; a lambda set regardless would call an empty
    // std::function, which throws.
    if (acknowledgeAlarm)
      alarms.acknowledge = [this](std::string_view alarm, std::string_view client) {
        return acknowledgeAlarm(alarm, auditName(client));
      };
    server_->setAlarms(std::move(alarms));
    // Refused writes go to the watcher under the same audit name as accepted ones.
    server_->setRefused([&watcher](std::string_view target, std::string_view value, std::string_view reason,
                                   std::string_view client) {
      watcher.refused(auditName(client), target, value, reason);
    });
    server_->start();
    log("modbus server listening on " + server_->endpoint());
  }
  if (!options_.io.empty()) {
    // status() and ioLink() read io_ under this mutex, so they see either no link or one that is
    // fully set up and started.
    std::lock_guard lock(mutex_);
    auto release = [&watcher](const Variable& v) { watcher.release({v.index}); };
    io_ = std::make_unique<RemoteIo>(ioMap_, values_, force, release, log, ioSettings_);
    // Set before start(), so the first change of the link is already reported.
    io_->onLinkChange = onIoLinkChange;
    io_->start();
  }
}

void ModbusHost::stop() {
  // The remote I/O stops first, while values_ is still open. Both objects are stopped but not
  // destroyed, so status() and ioLink() can still ask them afterwards.
  if (io_) io_->stop();
  values_.close();  // wakes a connection that waits for its write to show
  if (server_) server_->stop();
}

// One line for each part that exists, the server's first; empty when there is neither.
std::vector<std::string> ModbusHost::status() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  if (server_) lines.push_back(server_->status());
  if (io_) lines.push_back(io_->status());
  return lines;
}

std::optional<RemoteIoLink> ModbusHost::ioLink() const {
  std::lock_guard lock(mutex_);
  // Nullopt means there is no remote I/O, or start() has not created it yet; a link that is down
  // is reported through link() instead.
  if (!io_) return std::nullopt;
  return io_->link();
}

}  // namespace host::modbus
