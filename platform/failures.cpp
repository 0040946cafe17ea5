// Last-error bookkeeping, handle generations and the injected failures of the test seams.
// Any thread enters; all state is atomic or thread-local.
#include <atomic>

#include "platform/handles.h"
#include "platform/platform.h"
#include "platform/testing.h"

namespace platform {
namespace {

thread_local int lastErrorCode = 0;
std::atomic<uint64_t> generationCounter{0};

// 0 = nothing injected; n = the n-th creation from now fails.
std::atomic<unsigned> semaphoreCountdown{0};
std::atomic<int> semaphoreError{0};
// 0 = nothing injected, else the error code the next call reports.
std::atomic<int> timerCreationError{0};
std::atomic<int> timerArmingError{0};
std::atomic<int> threadCreationError{0};

bool takeInjected(std::atomic<int>& slot, int* error) {
  int e = slot.exchange(0);
  if (e == 0) return false;
  *error = e;
  return true;
}

}  // namespace

int lastError() { return lastErrorCode; }

namespace detail {

uint64_t nextGeneration() { return generationCounter.fetch_add(1) + 1; }
void setLastError(int error) { lastErrorCode = error; }

bool injectedSemaphoreFailure(int* error) {
  unsigned n = semaphoreCountdown.load();
  while (n != 0 && !semaphoreCountdown.compare_exchange_weak(n, n - 1)) {
  }
  if (n != 1) return false;
  *error = semaphoreError.load();
  return true;
}
bool injectedTimerCreationFailure(int* error) { return takeInjected(timerCreationError, error); }
bool injectedTimerArmingFailure(int* error) { return takeInjected(timerArmingError, error); }
bool injectedThreadCreationFailure(int* error) { return takeInjected(threadCreationError, error); }

}  // namespace detail

namespace testing {

void failSemaphoreCreation(unsigned nth, int error) {
  semaphoreError.store(error);
  semaphoreCountdown.store(nth);
}
void failTimerCreation(int error) { timerCreationError.store(error); }
void failTimerArming(int error) { timerArmingError.store(error); }
void failThreadCreation(int error) { threadCreationError.store(error); }
void clearFailures() {
  semaphoreCountdown.store(0);
  timerCreationError.store(0);
  timerArmingError.store(0);
  threadCreationError.store(0);
}

}  // namespace testing
}  // namespace platform
