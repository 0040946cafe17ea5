// Stop request state (see stop_request.h). The handler only stores into lock-free atomics.
#include "host/app/stop_request.h"

#include <csignal>

namespace host {
namespace {

std::atomic<bool> stopRequested{false};
std::atomic<int> stoppingSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void onStopSignal(int signal) { requestStop(signal); }

}  // namespace

std::atomic<bool>& stopFlag() { return stopRequested; }
int stopSignal() { return stoppingSignal.load(); }

void requestStop(int signal) {
  if (signal != 0) {
    int none = 0;
    stoppingSignal.compare_exchange_strong(none, signal);
  }
  stopRequested.store(true);
}

void stopOnSignals() {
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
}

}  // namespace host
