// The host's Modbus part as orvante-host uses it: the command-line options, their checks, the
// maps in force, the values the server and the link read (a LiveValues sink of the watcher),
// the alarms the server shows and acknowledges, and the server and the remote I/O link
// started after the runtime and stopped before it.
// Threads: everything here on the main thread, except status() (any thread: the command reader,
// the clock feed's schedule), which `mutex_` keeps apart from start().
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/history/history_records.h"
#include "host/modbus/modbus_map.h"
#include "host/modbus/modbus_server.h"
#include "host/modbus/remote_io.h"
#include "host/trace/live_values.h"
#include "host/trace/trace_watcher.h"

namespace host::modbus {

struct ModbusOptions {
  bool printMap = false;
  std::string mapFile;
  std::string server;  // [ADDR:]PORT
  std::vector<std::string> allow;
  int maxPerPeer = 8;
  std::string io;      // HOST:PORT
  std::string ioMap;
  int ioPollMs = 100;
  int ioUnit = 1;
  std::vector<std::string> shared;  // variables both the server and the remote I/O may write
};

void addModbusOptions(CLI::App& app, ModbusOptions& options);

class ModbusHost {
 public:
  // Checks the options and reads the maps; nullptr with an empty *error when no Modbus option
  // was given, nullptr with *error ("--option: reason") when one is wrong.
  static std::unique_ptr<ModbusHost> prepare(const ModbusOptions& options, const VariableCatalog& catalog,
                                             bool simulating, std::string* error);
  bool printOnly() const { return options_.printMap; }
  std::string formatMaps() const;
  // Binds the server's address (before the runtime starts, so that a taken port stops the
  // host at once).
  bool listen(std::string* error);
  // Feeds the values of every mapped variable from the watcher (before the first buffer).
  void attach(TraceWatcher& watcher);
  // After startPLC: serves and links. `log` prints a line for people.
  void start(TraceWatcher& watcher, std::function<void(const std::string&)> log);
  // Before stopPLC.
  void stop();
  std::vector<std::string> status() const;
  // The remote I/O link's state (any thread); nullopt without --modbus-io or before start().
  std::optional<RemoteIoLink> ioLink() const;
  // Told at every change of the remote I/O link (its thread): down with why, or up. Before start().
  std::function<void(bool up, const std::string& why)> onIoLinkChange;
  // The history's alarms, which the server map's alarm entries show and acknowledge (on the
  // connection threads; `who`: the client as the audit names it). Unset without a history:
  // those entries are then answered with an exception. Before start().
  std::function<std::vector<history::AlarmRecord>()> alarmStates;
  std::function<bool(std::string_view alarm, std::string_view who)> acknowledgeAlarm;

 private:
  ModbusHost(ModbusOptions options, ModbusMap serverMap, ModbusMap ioMap)
      : options_(std::move(options)), serverMap_(std::move(serverMap)), ioMap_(std::move(ioMap)) {}
  ModbusOptions options_;
  ModbusMap serverMap_;
  ModbusMap ioMap_;
  ModbusServer::Settings serverSettings_;
  RemoteIo::Settings ioSettings_;
  LiveValues values_;
  mutable std::mutex mutex_;  // guards io_ being set
  std::unique_ptr<ModbusServer> server_;
  std::unique_ptr<RemoteIo> io_;
};

}  // namespace host::modbus
