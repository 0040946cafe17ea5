// Every exit status orvante-host can end with, and what each means: the one list that main and
// the runs return from, that --help prints, and that the man page's and README's tables repeat
// word for word (a test in tests/host_cli compares them and reaches each status). Constants only.
#pragma once

#include <csignal>
#include <string>

#include "host/service/stop_control.h"

namespace host {

// The module, the variables file, the state directory, an output file, a port or the real-time
// placement could not be used, another host holds the state directory, or startPLC failed.
constexpr int kExitFailure = 1;
// A bad option or value on the command line (the message names the option).
constexpr int kExitUsage = 2;
// A simulation cut short by a signal: 128 + the signal, as a shell reports it.
constexpr int kExitSimulationInterrupted = 128 + SIGINT;
constexpr int kExitSimulationTerminated = 128 + SIGTERM;

struct ExitStatus {
  int code;
  const char* meaning;  // plain text, one sentence
};

inline constexpr ExitStatus kExitStatuses[] = {
    {service::kExitClean,
     "Stopped by quit, --duration, SIGINT or SIGTERM after the final retain save, or a simulation ran to its end "
     "(or was ended by a scheduled quit)."},
    {kExitFailure,
     "Something the host needs could not be used: the state directory (or another host holds it), an output file, a "
     "port, the real-time placement, or startPLC failed."},
    {kExitUsage,
     "A bad option or value, or a module or variables file that cannot be used: nothing was started."},
    {service::kExitStopTimedOut,
     "A stop did not finish within --stop-timeout: the host left without the final retain save."},
    {service::kExitHangup, "Stopped cleanly by SIGHUP (the terminal or session went away)."},
    {kExitSimulationInterrupted, "A simulation interrupted by SIGINT; its table of runs is marked incomplete."},
    {service::kExitBrokenOutput, "Stopped cleanly because standard output was closed or broken (SIGPIPE, EPIPE)."},
    {kExitSimulationTerminated, "A simulation stopped by SIGTERM; its table of runs is marked incomplete."},
};

// The table as --help prints it after the options.
inline std::string exitStatusHelp() {
  std::string text = "Exit status:";
  for (const ExitStatus& s : kExitStatuses) text += "\n  " + std::to_string(s.code) + "\t" + s.meaning;
  return text;
}

}  // namespace host
