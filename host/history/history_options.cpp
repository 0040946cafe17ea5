// The history's options (see history_options.h). Main thread only.
#include "host/history/history_options.h"

#include "application/orvante_plant.h"

namespace host::history {

// Binds the history's command-line options to the fields of `o`, which must outlive the parse
// because CLI11 writes into them then. Defaults come from the field initialisers.
void addHistoryOptions(CLI::App& app, HistoryOptions& o) {
  // A,B gives two entries; when the list stays empty, HistoryRoom::open() takes the default names
  // instead.
  app.add_option("--history-vars", o.vars,
                 "variables whose changes history.db records (default: the supply outputs, the modes, " +
                     std::string(orvante::plant::kSupplyCycle) + ", " + std::string(orvante::plant::kRunsLeft) + ", " +
                     std::string(orvante::plant::kManualRequest) + ")")
      ->delimiter(',');
  app.add_option("--history-days", o.days, "keep this many days of history")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--history-max-mb", o.maxMb, "keep history.db below this many megabytes")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_flag("--no-history", o.off, "keep no history, alarms or audit in history.db");
  app.add_option("--history-export", o.exportFile,
                 "write the recorded changes of the state directory's history.db to this CSV file and exit (the program is not started)");
  // Kept as text: a time of day needs the history's first day, which is known only once the
  // database is open.
  app.add_option("--from", o.from, "the export starts here: 2026-12-25T08:00, or a time of day (HH:MM[:SS]) of the history's first day");
  app.add_option("--to", o.to, "the export ends here (same forms as --from)");
}

}  // namespace host::history
