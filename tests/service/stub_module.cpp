// A stand-in for liborvante.so that orvante-host can load (the names of a real-time run), whose
// start, stop and cycle the service tests steer through the environment:
//   ORVANTE_STUB_START=block   startPLC never returns (a start that hangs);
//   ORVANTE_STUB_STOP=block    stopPLC never returns (a module that hangs at its stop);
//   ORVANTE_STUB_STALL_FILE=P  the cycle counter stops advancing while file P exists.
// Threads: startPLC/stopPLC on the host's main thread; the stub's cycle thread advances __tick
// every 10 ms; GetDebugData blocks the host's debug thread until the stop.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

#define STUB_DATA __attribute__((visibility("default")))
extern "C" {
STUB_DATA char* PLC_ID = nullptr;
STUB_DATA uint32_t __tick = 0;
STUB_DATA int32_t __CURRENT_TIME[2] = {0, 0};
STUB_DATA uint64_t common_ticktime__ = 10'000'000;
}

namespace {

std::mutex mutex;
std::condition_variable changed;
bool running = false;
std::thread cycle;

bool envIs(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, value) == 0;
}

bool stalled() {
  const char* file = std::getenv("ORVANTE_STUB_STALL_FILE");
  struct stat st;
  return file && ::stat(file, &st) == 0;
}

void blockForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

STUB_EXPORT int startPLC(int, char**) {
  if (envIs("ORVANTE_STUB_START", "block")) {
    const char line[] = "stub: startPLC blocks\n";  // tells the test the start is under way
    [[maybe_unused]] ssize_t n = ::write(2, line, sizeof line - 1);
    blockForever();
  }
  std::lock_guard lock(mutex);
  running = true;
  cycle = std::thread([] {
    std::unique_lock lock(mutex);
    while (running) {
      if (!stalled()) __atomic_store_n(&__tick, __atomic_load_n(&__tick, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
      changed.wait_for(lock, std::chrono::milliseconds(10));
    }
  });
  return 0;
}

STUB_EXPORT void stopPLC(void) {
  if (envIs("ORVANTE_STUB_STOP", "block")) blockForever();
  {
    std::lock_guard lock(mutex);
    running = false;
  }
  changed.notify_all();
  if (cycle.joinable()) cycle.join();
}

STUB_EXPORT void RegisterDebugVariable(uint32_t, void*) {}
STUB_EXPORT void ResetDebugVariables(void) {}
STUB_EXPORT int suspendDebug(int) { return 0; }
STUB_EXPORT int resumeDebug(void) { return 0; }
STUB_EXPORT int FreeDebugData(void) { return 0; }
// No buffer is ever published: the host's debug thread waits here until the stop.
STUB_EXPORT int GetDebugData(uint32_t* tick, uint32_t*, void**) {
  std::unique_lock lock(mutex);
  changed.wait(lock, [] { return !running; });
  *tick = __atomic_load_n(&__tick, __ATOMIC_RELAXED);
  return 1;
}
