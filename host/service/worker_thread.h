// The threads of the front ends that serve the network (Modbus, Sparkplug): started with the
// stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) blocked, so that the kernel hands those to a thread that takes them at once (the main
// thread) and never to a connection thread parked in a read for minutes. The threads that a
// worker starts inherit the mask. Any thread may call startWorker.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace host::modbus {

template <typename F>
std::thread startWorker(F&& body) {
  sigset_t stop, previous;
  sigemptyset(&stop);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stop, s);
  pthread_sigmask(SIG_BLOCK, &stop, &previous);
  std::thread thread(std::forward<F>(body));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

}  // namespace host::modbus
