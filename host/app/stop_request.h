// The host's stop request: set by SIGINT/SIGTERM (async-signal-safe) and by the quit command;
// polled by the main thread and by the simulation loop. Any thread.
#pragma once

#include <atomic>

namespace host {

// True once a stop was asked for.
std::atomic<bool>& stopFlag();
// The signal that asked for the stop, or 0 (none, or the quit command).
int stopSignal();
void requestStop(int signal = 0);
// Installs requestStop as the handler of SIGINT and SIGTERM.
void stopOnSignals();

}  // namespace host
