// A minimal host of the Orvante module: loads liborvante.so with dlopen, sets PLC_ID, starts
// the runtime, prints the cycle count once a second for the requested time, and stops.
// Single-threaded (the module runs its own cycle thread); SIGINT/SIGTERM end the run early.
//
// Usage: orvante-host [--module PATH] [--seconds N] [--id HEX]
//   --module   the module to load (default: liborvante.so next to this executable)
//   --seconds  how long to run (default 5)
//   --id       the application identity stored into PLC_ID (default "0")
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<bool> interrupted{false};

void onSignal(int) { interrupted = true; }

std::string defaultModulePath() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "liborvante.so";
  self[n] = '\0';
  std::string dir(self);
  dir.resize(dir.rfind('/') + 1);
  return dir + "liborvante.so";
}

void* need(void* module, const char* name) {
  void* address = ::dlsym(module, name);
  if (address == nullptr) {
    std::fprintf(stderr, "orvante-host: the module does not export %s\n", name);
    std::exit(2);
  }
  return address;
}

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s [--module PATH] [--seconds N] [--id HEX]\n", self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string modulePath = defaultModulePath();
  double seconds = 5;
  static std::string id = "0";  // must outlive the run: the module keeps the pointer
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(argv[0]);
      return 0;
    }
    if (i + 1 >= argc) return usage(argv[0]);
    if (arg == "--module") modulePath = argv[++i];
    else if (arg == "--seconds") seconds = std::atof(argv[++i]);
    else if (arg == "--id") id = argv[++i];
    else return usage(argv[0]);
  }

  void* module = ::dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "orvante-host: cannot load %s: %s\n", modulePath.c_str(), ::dlerror());
    return 1;
  }
  auto startPLC = reinterpret_cast<int (*)(int, char**)>(need(module, "startPLC"));
  auto stopPLC = reinterpret_cast<void (*)()>(need(module, "stopPLC"));
  auto forceSaveRetainReq = reinterpret_cast<int (*)()>(need(module, "ForceSaveRetainReq"));
  auto plcId = static_cast<char**>(need(module, "PLC_ID"));
  auto tick = static_cast<uint32_t*>(need(module, "__tick"));
  auto ticktime = static_cast<uint64_t*>(need(module, "common_ticktime__"));
  // The cycle thread writes __tick; read it as the module does, atomically.
  auto cycles = [tick] { return std::atomic_ref<uint32_t>(*tick).load(); };

  struct sigaction action {};
  action.sa_handler = onSignal;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  *plcId = id.data();
  std::printf("orvante-host: %s, cycle period %.3f ms, running %.1f s\n", modulePath.c_str(),
              double(*ticktime) / 1e6, seconds);
  if (startPLC(argc, argv) != 0) {
    std::fprintf(stderr, "orvante-host: startPLC failed\n");
    return 1;
  }

  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto nextReport = start + std::chrono::seconds(1);
  uint32_t first = cycles();
  while (!interrupted && Clock::now() < end) {
    std::this_thread::sleep_until(std::min(nextReport, end));
    if (Clock::now() >= nextReport) {
      double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("orvante-host: %.1f s, cycle %u\n", elapsed, cycles());
      std::fflush(stdout);
      nextReport += std::chrono::seconds(1);
    }
  }

  stopPLC();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("orvante-host: stopped after %.1f s: %u cycles, final cycle %s\n", elapsed,
              cycles() - first, forceSaveRetainReq() == 1 ? "done" : "missing");
  ::dlclose(module);
  return 0;
}
