// --realtime PRIO and --cpu N: the cycle thread on SCHED_FIFO at PRIO and/or pinned to one
// CPU, with every page of the process locked in memory (mlockall), so that no page fault
// delays a cycle.
// The module creates its cycle thread inside startPLC with the creating thread's scheduling and
// CPU set; so the main thread takes them on just for the start and gives them up right after,
// and every other host thread (all started later) runs with the default scheduling. The module's
// retain writer, created inside startPLC beside the cycle, leaves both itself: it moves to the
// CPUs the process had when it loaded the module, less the cycle's.
// Main thread only.
#pragma once

#include <optional>
#include <string>

#include <sched.h>

namespace host::service {

struct RealTimeOptions {
  std::optional<int> priority;  // SCHED_FIFO priority, 1..99
  std::optional<int> cpu;       // CPU number
  bool any() const { return priority || cpu; }
};

// Checks the values against this machine (priority range, CPU present and allowed). Empty when
// they are fine, else the message.
std::string checkRealTimeOptions(const RealTimeOptions& options);

class RealTimePlacement {
 public:
  explicit RealTimePlacement(RealTimeOptions options) : options_(options) {}
  // Locks the memory and puts the main thread on the options' scheduling and CPU. False with
  // `error` when the process may not (missing privilege or limit): then nothing stays changed.
  bool enterForStart(std::string* error);
  // The main thread back to its scheduling and CPU set of before; the cycle thread keeps its own.
  void leaveAfterStart();
  // One line for the log: what the cycle thread runs with.
  std::string describe() const;

 private:
  RealTimeOptions options_;
  bool entered_ = false;
  int oldPolicy_ = SCHED_OTHER;
  sched_param oldParam_{};
  cpu_set_t oldCpus_{};
  bool locked_ = false;
};

}  // namespace host::service
