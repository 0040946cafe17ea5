// How a real-time run of the host ends: SIGINT, SIGTERM, SIGHUP and SIGPIPE, a standard output
// that is closed or whose reader went away, and a bound on the time the stop may take.
// Threads: the handlers run on whichever thread the kernel picks and only store words and write
// one byte to a pipe; the watcher thread (started by the constructor) polls that pipe and
// standard output and enforces the bound; every other member is for the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace host::service {

// Exit statuses of a run that stopped cleanly, by what stopped it.
constexpr int kExitClean = 0;          // quit, --duration, SIGINT, SIGTERM
constexpr int kExitHangup = 129;       // SIGHUP: the terminal or session went away (128 + SIGHUP)
constexpr int kExitBrokenOutput = 141; // SIGPIPE, EPIPE or a closed standard output (128 + SIGPIPE)
// The stop did not finish within its bound: the host left without the final retain save.
constexpr int kExitStopTimedOut = 124;

class StopControl {
 public:
  // Installs the handlers; they (and a broken standard output) set `stop`. `bound`: how long
  // the host may take from the first stop request to its exit before it leaves anyway.
  StopControl(std::atomic<bool>& stop, std::chrono::milliseconds bound);
  ~StopControl();
  StopControl(const StopControl&) = delete;
  StopControl& operator=(const StopControl&) = delete;

  // The main thread begins its stop (for any reason): the bound runs from now at the latest.
  void stopping();
  // The main thread has finished its stop; the bound no longer applies. Joins the watcher.
  void finished();
  // The exit status that says what stopped the run.
  int exitStatus() const;
  // What stopped the run, for the log: "SIGTERM", "standard output broken", ... or "".
  std::string reason() const;
  // The signal that stopped the run first, or 0 (none yet, the quit command, or a broken
  // standard output found without SIGPIPE).
  int signal() const;

 private:
  void watch();

  std::atomic<bool>& stop_;
  std::chrono::milliseconds bound_;
  int wakeRead_ = -1;
  std::thread watcher_;
};

}  // namespace host::service
