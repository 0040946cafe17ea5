// orvante-host: loads liborvante.so with dlopen, runs the program in real time or on a virtual
// clock, feeds the plant clock, watches, forces and logs, and writes trace files. This file only
// wires: it reads the options, has the parts of the run built (app/run_parts), runs one of the
// two runs in app/ (realtime_run.cpp, simulation_run.cpp) and returns its exit status.
// Threads of a real-time run: main (start, wait, stop), the runtime's cycle thread, the debug
// thread (TraceWatcher::collect), the clock feed, the log printer, the Python thread when the
// module has the bridge, and the command reader (standard input). A simulation runs on main.
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "host/app/exit_status.h"
#include "host/app/options.h"
#include "host/app/run_parts.h"
#include "host/console/console.h"
#include "host/orvante_plc_id.h"
#include "host/service/installed_layout.h"
#include "host/web/web_frontend.h"

using namespace host;

int main(int argc, char** argv) {
  Options o;
  // An installed host loads the library installed beside it; a build tree, the one built there.
  o.module = service::installedModule().value_or(ORVANTE_DEFAULT_MODULE).string();
  o.plcId = ORVANTE_BUILD_PLC_ID;
  CLI::App app{"orvante-host: runs the ORVANTE water-supply program of liborvante.so, in real time or simulated"};
  addOptions(app, o);
  app.footer(exitStatusHelp());
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : kExitUsage;
  }
  // An option that only tunes another one is refused alone rather than silently ignored.
  if (app.count("--modbus-io-poll") != 0 && app.count("--modbus-io") == 0) {
    std::cerr << "orvante-host: --modbus-io-poll sets how often the remote I/O of --modbus-io is read; give --modbus-io too\n";
    return kExitUsage;
  }
  // --add-user NAME ROLE: adds a web user to --http-users FILE and prints its token; nothing runs.
  if (!o.web.addUser.empty()) return web::addWebUser(o.web, std::cout, std::cerr);
  const WatchFormat format = o.format == "csv" ? WatchFormat::Csv : o.format == "json" ? WatchFormat::Json : WatchFormat::Text;
  Console console(std::cout, std::cerr, format);

  int status = 0;
  std::unique_ptr<RunParts> parts = RunParts::build(o, console, &status);
  if (!parts) return status;
  status = parts->plan.simulating ? runSimulation(*parts) : runRealTime(*parts, argc, argv);
  return parts->exitStatus(status);
}
