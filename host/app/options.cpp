// The host's options as CLI11 declares them (see options.h). Main thread only.
#include "host/app/options.h"

#include "application/orvante_plant.h"
#include "host/app/start_plan.h"

namespace host {

// Only declares: CLI11 keeps references to the fields of o and fills them when the command line is
// parsed, so o must live at least until then. An option left out leaves its field untouched. Of
// the options declared directly here only --format is checked; the others are stored as typed.
void addOptions(CLI::App& app, Options& o) {
  // capture_default_str copies the field's present value into the help text, so a default has to
  // be in o before this call.
  app.add_option("--module", o.module, "the module to load")->capture_default_str();
  app.add_option("--variables", o.variables, "the variables file (default: orvante-variables.csv next to the module)");
  app.add_option("--plc-id", o.plcId, "program identity (hex) that guards the retain file; default: derived from the variables file at build time")
      ->capture_default_str();
  app.add_option("--state-dir", o.stateDir, "directory of the retain files (default: $STATE_DIRECTORY, else $XDG_STATE_HOME/orvante or ~/.local/state/orvante)");
  // The std::string around the name is what lets + join it to the literals.
  app.add_option("--start-time", o.startTime, "feed " + std::string(orvante::plant::kClockVariable) + " from this local time of day (HH:MM:SS) on, instead of the local time");
  app.add_option("--duration", o.duration, "stop after this long in real time (e.g. 90s, 5m, 1h30m)");
  app.add_option("--simulate", o.simulate, "run DURATION (e.g. 1d, 24h, 90m) on a virtual clock, as fast as possible, then print the supply runs");
  {
    std::string defaults;  // the default watch list as start_plan.cpp has it
    // The comma goes before each name but the first: A and B give "A,B", the form --watch itself
    // takes.
    for (const std::string& name : kDefaultWatch) defaults += (defaults.empty() ? "" : ",") + name;
    // The delimiter splits one argument, so "--watch A,B" stores two names. --force and --at have
    // none: a comma there stays part of the value.
    app.add_option("--watch", o.watch, "variables to watch instead of the default " + defaults + " (the lamps only on request)")
        ->delimiter(',');
  }
  // The comparison is case-sensitive: "JSON" is refused at the parse.
  app.add_option("--format", o.format, "watch output: text, csv or json")->check(CLI::IsMember({"text", "csv", "json"}))->capture_default_str();
  app.add_flag("--quiet", o.quiet, "do not print watch lines");
  app.add_option("--log-level", o.logLevel, "print log messages up to this level: critical, warning, info or debug (all)")
      ->capture_default_str();
  app.add_flag("--no-python", o.noPython, "do not serve the program's Python requests");
  app.add_option("--vcd", o.vcd, "write the watched variables to this Value Change Dump file");
  app.add_option("--svg", o.svg, "draw a timing chart of the watched variables into this SVG file");
  app.add_option("--svg-from", o.svgFrom, "the chart starts at this time of day (HH:MM) instead of the run's start");
  app.add_option("--svg-to", o.svgTo, "the chart ends at this time of day (HH:MM) instead of the run's end");
  app.add_option("--force", o.forces, "force NAME=VALUE at the start (repeatable)");
  app.add_option("--at", o.at, "run a command when the plant clock shows a time: 'HH:MM:SS COMMAND' (repeatable)");
  app.add_option("--labels", o.labels, "what the outputs drive: a file of lines 'NAME label text', shown by vars and the web page");
  // These add to the same app, each filling its own part of o. Option names must differ across all
  // of them, as CLI11 throws on a duplicate.
  service::addServiceOptions(app, o.service);
  modbus::addModbusOptions(app, o.modbus);
  web::addWebOptions(app, o.web);
  sparkplug::addSparkplugOptions(app, o.sparkplug);
  history::addHistoryOptions(app, o.history);
}

}  // namespace host
