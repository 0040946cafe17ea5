// cyclictest (Debian's rt-tests) as the timing benchmarks run it beside the module: one
// measuring thread at the module's period for as many wake-ups as the module's cycles, its
// verbose output read line by line into latency samples. Also the quiet child-process spawn the
// benchmarks start their helpers with. runCyclictest blocks its calling thread (a thread of the
// benchmark's own) until cyclictest ends.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"

extern char** environ;

namespace orvante::bench {

// Starts `args` (found on PATH) with its standard output on `stdoutFd` (-1: inherited) and its
// standard error discarded; the child's pid, or -1 when it could not be started.
inline pid_t spawnQuiet(const std::vector<std::string>& args, int stdoutFd) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

struct CyclictestRun {
  uint32_t periodMs = 20;
  uint32_t loops = 0;
  int cpu = -1;         // the CPU it is pinned to; -1: the last CPU; -2: not pinned
  int rtPriority = 0;   // > 0: SCHED_FIFO at this priority; otherwise SCHED_OTHER
  const char* caller = "timing";  // the benchmark's name, for its message when cyclictest is missing
};

// Runs cyclictest for `run.loops` wake-ups and collects its latencies (ns) from its verbose output.
inline void runCyclictest(const CyclictestRun& run, Samples* out) {
  int fds[2];
  if (pipe(fds) != 0) return;
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  const int cpu = run.cpu >= 0 ? run.cpu : int(cpus - 1);
  std::vector<std::string> args = {"cyclictest", "-q", "-v", "-N", "-t1", "-d0",
                                   "-i", std::to_string(run.periodMs * 1000),
                                   "-l", std::to_string(run.loops)};
  if (run.cpu != -2) args.insert(args.end(), {"-a", std::to_string(cpu)});
  if (run.rtPriority > 0) {
    args.insert(args.end(), {"--policy=fifo", "-p", std::to_string(run.rtPriority)});
  } else {
    args.insert(args.end(), {"--policy=other"});
  }
  const pid_t pid = spawnQuiet(args, fds[1]);
  close(fds[1]);
  if (pid < 0) {
    std::fprintf(stderr, "%s: cyclictest not started (install rt-tests)\n", run.caller);
    close(fds[0]);
    return;
  }
  FILE* f = fdopen(fds[0], "r");
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned thread;
    unsigned long loop;
    long long latency;
    if (std::sscanf(line, " %u: %lu: %lld", &thread, &loop, &latency) == 3) out->add(latency);
  }
  std::fclose(f);
  int status;
  waitpid(pid, &status, 0);
}

}  // namespace orvante::bench
