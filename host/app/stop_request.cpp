// Stop request state (see stop_request.h): one lock-free flag.
#include "host/app/stop_request.h"

namespace host {
namespace {

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

std::atomic<bool>& stopFlag() { return stopRequested; }

void requestStop() { stopRequested.store(true); }

}  // namespace host
