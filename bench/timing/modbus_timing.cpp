// Cycle-start timing of the real module while Modbus clients poll the host's server as fast as
// they can, against cyclictest in the same window, and the clients' read round trips per
// second. One process plays the whole host: the runtime (linked statically, for the cycle
// probes), the debug thread that collects every trace buffer into LiveValues, and the Modbus
// server with the built-in map. Phases follow each other on the same running module: no
// client, 1 client, N clients, and N clients that pipeline their reads in batches (each sends
// a batch of requests in one write, then reads all their answers); again with --repeat. Each
// phase has its own cyclictest run of the same length and interval.
// Threads: main (controls), the module's cycle thread (probes), the debug thread, the server's
// accepting and connection threads, the client threads (libmodbus), a cyclictest reader.
// This program calls the operating system directly (child processes): it measures the
// platform's own limits.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <modbus/modbus.h>

#include "application/config0.h"
#include "bench/bench_support.h"
#include "bench/timing/cyclictest_runner.h"
#include "debugger/plc_debugger.h"
#include "host/modbus/modbus_map.h"
#include "host/modbus/modbus_server.h"
#include "host/trace/live_values.h"
#include "host/trace/trace_watcher.h"
#include "platform/testing.h"
#include "runtime/gates.h"
#include "runtime/plc_main.h"
#include "runtime/runtime_testing.h"

extern char** environ;

namespace {

using orvante::bench::nowNs;
using orvante::bench::Samples;

struct Options {
  uint32_t cycles = 3000;  // per phase
  uint32_t periodMs = 20;
  int clients = 16;
  int batch = 50;  // requests per write of a pipelining client
  int repeat = 1;
  bool cyclictest = true;
  int rtPriority = 0;  // 0: default scheduling; else the cycle thread (only) at SCHED_FIFO
};

// ---- cycle starts (cycle thread writes, main reads after the phase) ----
struct Recording {
  std::vector<int64_t> start;
  std::atomic<uint32_t> started{0};
  std::atomic<int> policy{-1};  // of the cycle thread, seen at its first cycle
};
Recording rec;

void onCycleStart(void*) {
  const uint32_t k = rec.started.load(std::memory_order_relaxed);
  if (k == 0) rec.policy.store(sched_getscheduler(0));
  if (k < rec.start.size()) rec.start[k] = nowNs();
  rec.started.store(k + 1, std::memory_order_release);
}

// ---- cyclictest in the same window ----
void runCyclictest(const Options& o, Samples* out) {
  orvante::bench::runCyclictest({o.periodMs, o.cycles, -1, o.rtPriority, "modbus-timing"}, out);
}

// ---- Modbus clients: each reads the coils and the input registers in turn, as fast as it can ----
struct ClientCounts {
  std::atomic<uint64_t> ok{0}, failed{0};
};

void pollServer(uint16_t port, const std::atomic<bool>& run, ClientCounts* counts) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (!ctx || modbus_connect(ctx) != 0) {
    counts->failed.fetch_add(1);
    if (ctx) modbus_free(ctx);
    return;
  }
  uint8_t bits[8];
  uint16_t regs[8];
  for (bool coils = true; run.load(std::memory_order_relaxed); coils = !coils) {
    const int rc = coils ? modbus_read_bits(ctx, 0, 6, bits) : modbus_read_input_registers(ctx, 0, 5, regs);
    (rc > 0 ? counts->ok : counts->failed).fetch_add(1, std::memory_order_relaxed);
  }
  modbus_close(ctx);
  modbus_free(ctx);
}

// A pipelining client: a batch of requests (the same reads in turn) in one write, then every
// answer of the batch read before the next batch goes.
void pipelineServer(uint16_t port, int batch, const std::atomic<bool>& run, ClientCounts* counts) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    counts->failed.fetch_add(1);
    close(fd);
    return;
  }
  // Read coils 0..5 (answer 10 bytes) and input registers 0..4 (answer 19 bytes) in turn.
  std::vector<uint8_t> requests;
  std::size_t answerBytes = 0;
  for (int i = 0; i < batch; ++i) {
    const bool coils = i % 2 == 0;
    const uint8_t r[] = {uint8_t(i >> 8), uint8_t(i), 0, 0, 0, 6, 1, uint8_t(coils ? 0x01 : 0x04), 0, 0, 0,
                         uint8_t(coils ? 6 : 5)};
    requests.insert(requests.end(), r, r + sizeof r);
    answerBytes += coils ? 10 : 19;
  }
  std::vector<uint8_t> answers(answerBytes);
  while (run.load(std::memory_order_relaxed)) {
    if (send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) != ssize_t(requests.size())) break;
    std::size_t got = 0;
    while (got < answerBytes) {
      const ssize_t n = recv(fd, answers.data() + got, answerBytes - got, 0);
      if (n <= 0) break;
      got += std::size_t(n);
    }
    if (got < answerBytes) break;
    counts->ok.fetch_add(uint64_t(batch), std::memory_order_relaxed);
  }
  if (run.load()) counts->failed.fetch_add(1);
  close(fd);
}

double us(int64_t ns) { return double(ns) / 1000.0; }

int run(const Options& o) {
  orvante::bench::ScratchDir scratch("orvante-modbus-timing-");
  static char id[] = "3F2A9C0D11E4B7685A1C";
  PLC_ID = id;
  common_ticktime__ = uint64_t(o.periodMs) * 1000000u;

  std::string error;
  std::optional<host::VariableCatalog> catalog =
      host::VariableCatalog::load(ORVANTE_BINARY_DIR "/orvante-variables.csv", &error);
  if (!catalog) {
    std::fprintf(stderr, "modbus-timing: %s\n", error.c_str());
    return 2;
  }
  // The host's view of the module: here the statically linked functions themselves.
  host::ModuleApi api;
  api.startPLC = startPLC;
  api.stopPLC = stopPLC;
  api.RegisterDebugVariable = RegisterDebugVariable;
  api.ResetDebugVariables = ResetDebugVariables;
  api.suspendDebug = suspendDebug;
  api.resumeDebug = resumeDebug;
  api.GetDebugData = GetDebugData;
  api.FreeDebugData = FreeDebugData;

  host::TraceWatcher watcher(*catalog, host::PlantClock::localTime());
  host::LiveValues values;
  watcher.addSink(&values);
  const host::modbus::ModbusMap map = host::modbus::ModbusMap::defaultServerMap(*catalog);
  for (const host::modbus::MapEntry& e : map.entries())
    if (e.variable) watcher.trace(e.variable->index);  // not the alarms' entries
  host::modbus::ModbusServer server(
      map, values, [&](const host::Variable& v, const host::Value& value, std::string_view) { watcher.force(v.index, value); },
      [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  host::modbus::ModbusServer::Settings settings;
  settings.port = 0;
  settings.maxPerPeer = settings.maxClients;  // every client comes from 127.0.0.1
  if (!server.listen(settings, &error)) {
    std::fprintf(stderr, "modbus-timing: %s\n", error.c_str());
    return 2;
  }

  struct Phase {
    int clients;
    bool pipelined;
  };
  const std::vector<Phase> phases = [&] {
    std::vector<Phase> p;
    for (int r = 0; r < o.repeat; ++r) p.insert(p.end(), {{0, false}, {1, false}, {o.clients, false}, {o.clients, true}});
    return p;
  }();
  rec.start.assign(std::size_t(o.cycles) * phases.size() + 64, 0);
  runtime::testing::setCycleStartProbe(onCycleStart, nullptr);
  sched_param priority{};
  if (o.rtPriority > 0) {
    // The cycle thread inherits the creating thread's scheduling; every thread made after it
    // (debug, server, clients) gets the default again.
    priority.sched_priority = o.rtPriority;
    if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0) {
      std::fprintf(stderr, "modbus-timing: real-time priority refused: %s\n", std::strerror(errno));
      return 2;
    }
  }
  if (startPLC(0, nullptr) != 0) {
    std::fprintf(stderr, "modbus-timing: startPLC failed\n");
    return 2;
  }
  if (o.rtPriority > 0) {
    priority.sched_priority = 0;
    sched_setscheduler(0, SCHED_OTHER, &priority);
  }
  uint64_t periodNs = 0, nextNs = 0;
  platform::testing::timerSchedule(PLC_timer, &periodNs, &nextNs);
  const int64_t firstDue = nowNs() + int64_t(nextNs);
  resumeDebug();
  std::thread debugThread([&] { watcher.collect(api); });
  server.start();
  // The first buffers carry the mapped values before any client asks.
  values.waitNewer(2, std::chrono::steady_clock::now() + std::chrono::seconds(5));

  std::printf("== Modbus clients polling the server while the module runs: %u cycles of %u ms per phase, cycle "
              "thread %s (requested %s)\n",
              o.cycles, o.periodMs, rec.policy.load() == SCHED_FIFO ? "SCHED_FIFO" : rec.policy.load() == SCHED_OTHER ? "SCHED_OTHER" : "other",
              o.rtPriority > 0 ? ("SCHED_FIFO " + std::to_string(o.rtPriority)).c_str() : "default");
  for (const auto [clients, pipelined] : phases) {
    const uint32_t from = rec.started.load(std::memory_order_acquire);
    Samples theirs(o.cycles + 16);
    std::thread cyclictest;
    if (o.cyclictest) cyclictest = std::thread(runCyclictest, std::cref(o), &theirs);
    std::atomic<bool> polling{true};
    ClientCounts counts;
    std::vector<std::thread> pollers;
    for (int c = 0; c < clients; ++c) {
      if (pipelined)
        pollers.emplace_back(pipelineServer, server.port(), o.batch, std::cref(polling), &counts);
      else
        pollers.emplace_back(pollServer, server.port(), std::cref(polling), &counts);
    }
    const int64_t t0 = nowNs();
    while (rec.started.load(std::memory_order_acquire) < from + o.cycles)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    polling.store(false);
    const int64_t t1 = nowNs();
    for (std::thread& t : pollers) t.join();
    if (cyclictest.joinable()) cyclictest.join();

    const int64_t period = int64_t(periodNs);
    Samples ours(o.cycles);
    for (uint32_t k = from; k < from + o.cycles; ++k) {
      const int64_t since = rec.start[k] - firstDue;
      const int64_t slot = since >= 0 ? since / period : 0;
      ours.add(rec.start[k] - (firstDue + slot * period));
    }
    if (pipelined)
      std::printf("-- %d clients pipelining, batches of %d\n", clients, o.batch);
    else
      std::printf("-- %d client%s\n", clients, clients == 1 ? "" : "s");
    std::printf("module start deviation us: p50 %.1f p99 %.1f max %.1f\n", us(ours.p50()), us(ours.p99()),
                us(ours.max()));
    if (!theirs.empty()) {
      auto ratio = [](int64_t a, int64_t b) { return b > 0 ? double(a) / double(b) : 0.0; };
      std::printf("cyclictest latency us:     p50 %.1f p99 %.1f max %.1f\n", us(theirs.p50()), us(theirs.p99()),
                  us(theirs.max()));
      std::printf("ratio module/cyclictest:   p50 %.2f p99 %.2f max %.2f\n", ratio(ours.p50(), theirs.p50()),
                  ratio(ours.p99(), theirs.p99()), ratio(ours.max(), theirs.max()));
    }
    if (clients > 0)
      std::printf("%s: %.0f per second (%" PRIu64 " answered, %" PRIu64 " failed)\n",
                  pipelined ? "pipelined read requests" : "read round trips",
                  double(counts.ok.load()) * 1e9 / double(t1 - t0), counts.ok.load(), counts.failed.load());
    std::fflush(stdout);
  }

  server.stop();
  values.close();
  stopPLC();
  debugThread.join();
  runtime::testing::setCycleStartProbe(nullptr, nullptr);
  ResetDebugVariables();
  suspendDebug(1);
  PLC_ID = nullptr;
  return 0;
}

void usage() {
  std::fprintf(stderr,
               "usage: orvante-modbus-timing [--cycles N] [--period-ms P] [--clients N] [--batch B]\n"
               "                             [--repeat R] [--no-cyclictest] [--rt PRIO]\n"
               "  --batch: requests per write of the pipelining clients (default 50)\n"
               "  --rt: the cycle thread alone at SCHED_FIFO PRIO (and cyclictest likewise); the\n"
               "        debug thread, the server and the clients stay at default scheduling\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--cycles") o.cycles = uint32_t(std::strtoul(value(), nullptr, 10));
    else if (a == "--period-ms") o.periodMs = uint32_t(std::strtoul(value(), nullptr, 10));
    else if (a == "--clients") o.clients = std::atoi(value());
    else if (a == "--batch") o.batch = std::atoi(value());
    else if (a == "--repeat") o.repeat = std::atoi(value());
    else if (a == "--no-cyclictest") o.cyclictest = false;
    else if (a == "--rt") o.rtPriority = std::atoi(value());
    else {
      usage();
      return 2;
    }
  }
  if (o.cycles < 2 || o.periodMs == 0 || o.clients < 1 || o.repeat < 1 || o.batch < 1 || o.batch > 1000) {
    usage();
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  return run(o);
}
