// Resident size of the module as a host sees it: loads liborvante.so with dlopen, starts it
// with every variable traced and a host thread collecting the buffers, lets it run for a
// second, and reports the process's resident size before the load, after it and while
// running, and the resident bytes of the module's own mappings (its file and the zero-filled
// data right behind it). Links nothing of the module. Threads: main, the module's cycle
// thread, one host debug thread. Reads /proc/self directly: it measures the platform's view.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}

// Rss of every mapping of the module's file, plus the anonymous mapping that directly follows
// its last one (the zero-filled data: log rings, trace buffer, program instance).
long moduleRssKb(const std::string& path) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  const std::string name = std::filesystem::path(path).filename().string();
  bool lastWasOurs = false, counting = false;
  long total = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.empty()) continue;
    if (first.back() == ':') {  // "Rss:   12 kB" and the other fields of the current mapping
      if (counting && first == "Rss:") total += std::strtol(line.c_str() + 4, nullptr, 10);
      continue;
    }
    // A mapping: "start-end perms offset dev inode [path]".
    std::string perms, offset, dev, inode, file;
    fields >> perms >> offset >> dev >> inode >> file;
    const bool ours = file.find(name) != std::string::npos;
    counting = ours || (lastWasOurs && file.empty());
    lastWasOurs = ours;
  }
  return total;
}

template <class F>
F* symbol(void* module, const char* name) {
  void* p = dlsym(module, name);
  if (!p) {
    std::fprintf(stderr, "orvante-rss: %s not exported\n", name);
    std::exit(2);
  }
  return reinterpret_cast<F*>(p);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : ORVANTE_MODULE_PATH;
  const auto dir = std::filesystem::temp_directory_path() / "orvante-rss";
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);  // the retain files

  const long before = statusKb("VmRSS:");
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "orvante-rss: %s\n", dlerror());
    return 2;
  }
  const long loaded = statusKb("VmRSS:");

  static char id[] = "3F2A9C0D11E4B7685A1C";
  *symbol<char*>(module, "PLC_ID") = id;
  auto startPLC = symbol<int(int, char**)>(module, "startPLC");
  auto stopPLC = symbol<void()>(module, "stopPLC");
  auto registerVar = symbol<void(uint32_t, void*)>(module, "RegisterDebugVariable");
  auto resumeDebug = symbol<int()>(module, "resumeDebug");
  auto getDebugData = symbol<int(uint32_t*, uint32_t*, void**)>(module, "GetDebugData");
  auto freeDebugData = symbol<int()>(module, "FreeDebugData");

  for (uint32_t i = 0; i < 294; ++i) registerVar(i, nullptr);
  resumeDebug();
  if (startPLC(0, nullptr) != 0) return 2;
  std::thread host([&] {
    uint32_t tick, size;
    void* buffer;
    while (getDebugData(&tick, &size, &buffer) == 0 && size != 0) freeDebugData();
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long running = statusKb("VmRSS:");
  const long own = moduleRssKb(path);
  stopPLC();
  host.join();
  dlclose(module);
  std::error_code ec;
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(dir, ec);

  std::printf("process VmRSS kB: %ld before load, %ld loaded (+%ld), %ld running (+%ld)\n", before, loaded,
              loaded - before, running, running - before);
  std::printf("module mappings Rss kB while running: %ld\n", own);
  return 0;
}
