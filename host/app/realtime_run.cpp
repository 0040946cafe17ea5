// The real-time run: starts the runtime, the debug thread, the Python host, the log printer,
// the clock feed and the command reader, waits for the stop, and stops them in order. Main
// thread; the threads it starts are listed in orvante_host.cpp.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "host/app/exit_status.h"
#include "host/app/run_parts.h"

#include "orvante/retain_files.h"
#include "host/app/stop_request.h"
#include "host/console/command_interpreter.h"
#include "host/console/command_reader.h"
#include "host/python/python_host.h"
#include "host/service/notifier.h"
#include "host/service/realtime.h"

namespace host {

int runRealTime(RunParts& s, int argc, char** argv) {
  const ModuleApi& api = s.api();
  s.console.info("orvante-host: module " + s.plan.modulePath.string() + ", PLC_ID " + s.options.plcId + ", state " +
                 s.plan.stateDir.string());
  // The runtime warns when it finds no retain file it can restore: normal on a first run, so
  // the console says why it happened (the log itself keeps the runtime's words).
  std::error_code ec;
  const bool hadRetainFile = std::filesystem::exists(s.plan.stateDir / ORVANTE_RETAIN_FILE, ec);
  s.logs->onMessage([&s, hadRetainFile](uint32_t level, std::string_view body) {
    if (level != 1 || body != ORVANTE_RETAIN_DEFAULTS_WARNING) return;
    s.console.info(hadRetainFile
                       ? "note: the retain file in " + s.plan.stateDir.string() +
                             " was not restored: it belongs to a program of another identity (PLC_ID " + s.options.plcId +
                             " now) or is damaged; the program starts from its initial values"
                       : "note: " + s.plan.stateDir.string() +
                             " has no retain file yet (a new state directory): the program starts from its initial values, "
                             "as on every first run");
  });
  if (stopFlag().load()) {
    s.console.info("stopped before the start (" + s.stopControl->reason() + ")");
    return s.stopControl->exitStatus();
  }
  std::string error;
  // A taken Modbus port ends the run here, before the runtime starts.
  if (s.modbus && !s.modbus->listen(&error)) {
    s.console.error("orvante-host: " + error);
    return kExitFailure;
  }
  // The cycle thread inherits the scheduling and CPU of the thread that calls startPLC.
  service::RealTimePlacement placement(s.options.service.realTime);
  if (!placement.enterForStart(&error)) {
    s.console.error("orvante-host: " + error);
    return kExitFailure;
  }
  const int started = api.startPLC(argc, argv);
  placement.leaveAfterStart();
  if (started != 0) {
    s.console.error("orvante-host: startPLC failed");
    return kExitFailure;
  }
  if (s.options.service.realTime.any()) s.console.info("orvante-host: " + placement.describe());
  const service::Environment environment = [](const char* name) { return std::getenv(name); };
  service::Notifier notifier(api.tick, environment);
  notifier.ready();
  api.resumeDebug();  // tracing on; the debug thread's first buffer applies the registrations
  // Before the debug thread starts, so that it comes before every watch line.
  s.console.info(std::string("running; plant clock ") + (s.plan.startTime ? "from " + s.options.startTime : "local time") +
                 "; commands: " + CommandInterpreter::commandList());
  std::thread debugThread([&] { s.watcher->collect(api); });
  // Before the threads that run commands exist: they may ask for the links' status.
  s.commands->statusLines = [&s] {
    std::vector<std::string> lines = s.modbus ? s.modbus->status() : std::vector<std::string>{};
    if (s.sparkplug) lines.push_back(s.sparkplug->status());
    return lines;
  };
  // The embedded interpreter serves the Python blocks' requests until the runtime stops.
  std::unique_ptr<orvante::host::PythonHost> python;
  if (api.PythonIterator && !s.options.noPython) {
    python = std::make_unique<orvante::host::PythonHost>(api.PythonIterator);
    if (!python->started()) s.console.error("orvante-host: the Python interpreter could not start; Python requests stay unanswered");
  }
  if (s.haveLogs) s.logs->start();
  ClockFeed feed(*s.clock, [&](int64_t seconds) {
    s.watcher->feedClock(seconds);
    s.schedule.tick(seconds, [&s](const std::string& line) { s.runCommand(line); });
  });
  feed.start();
  // Before the front ends that press: the pulses end on time from here on.
  if (s.commands->momentary) s.commands->momentary->start();
  if (s.modbus) s.modbus->start(*s.watcher, [&s](const std::string& line) { s.console.info(line); });
  if (s.sparkplug) s.sparkplug->start(*s.watcher, [&s](const std::string& line) { s.console.info(line); });
  int exitCode = 0;
  if (s.web) {
    s.web->setLinkStatus([&s] {
      std::vector<web::LinkState> links;
      if (const std::optional<modbus::RemoteIoLink> io = s.modbus ? s.modbus->ioLink() : std::nullopt) {
        const int64_t since = std::chrono::duration_cast<std::chrono::milliseconds>(io->since.time_since_epoch()).count();
        links.push_back({"remote I/O " + io->device, io->up, since, io->up ? std::string() : io->lastError});
      }
      return links;
    });
    if (s.web->start(&error)) {
      s.console.info("web: serving " + s.web->url());
    } else {
      s.console.error("orvante-host: --http: " + error);
      requestStop();
      exitCode = kExitFailure;
    }
  }

  std::vector<std::string> words = CommandInterpreter::commandNames();
  for (const Variable& v : s.catalog->variables()) words.push_back(v.name);
  CommandReader reader(s.console, std::move(words));
  reader.start([&s](const std::string& line) { s.runCommand(line); });

  const auto runStart = std::chrono::steady_clock::now();
  while (!stopFlag().load()) {
    if (s.plan.durationMs && std::chrono::steady_clock::now() - runStart >= std::chrono::milliseconds(*s.plan.durationMs)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reader.stop();
  s.stopControl->stopping();
  notifier.stopping();
  s.console.info(s.stopControl->reason().empty() ? std::string("stopping") : "stopping (" + s.stopControl->reason() + ")");
  if (s.web) s.web->stop();
  feed.stop();
  if (s.modbus) s.modbus->stop();  // no Modbus thread outlives the runtime
  if (s.sparkplug) s.sparkplug->stop();  // the deaths go out while the program still runs
  // After every front end that presses: a pulse that still runs ends now, its force withdrawn.
  if (s.commands->momentary) s.commands->momentary->stop();
  api.stopPLC();  // the final cycle saves the retained values
  debugThread.join();
  if (python) python->join();  // PythonIterator returned null at the shutdown
  s.logs->stop();
  s.finishFiles();
  if (!s.runs->runs().empty()) s.console.info(s.runs->format());
  s.console.info("stopped");
  s.stopControl->finished();
  return exitCode != 0 ? exitCode : s.stopControl->exitStatus();
}

}  // namespace host
