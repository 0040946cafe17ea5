// The host's stop request: set by the quit command, and by the stop signals and a broken
// standard output through service::StopControl (async-signal-safe); polled by the main thread
// and by the simulation loop. Any thread.
#pragma once

#include <atomic>

namespace host {

// True once a stop was asked for.
std::atomic<bool>& stopFlag();
void requestStop();

}  // namespace host
