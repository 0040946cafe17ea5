// The web server's connection threads: a fixed number of workers serves the accepted
// connections, a bounded number waits for a free worker, and any further connection is
// answered at once, on the accepting thread, with 503 (shedding). So the threads and the
// waiting connections are bounded whatever the clients do.
//
// Threads: enqueue() runs on the server's accepting thread; the jobs on the workers (or, when
// shedding, on the accepting thread itself, which then accepts nothing else meanwhile).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace host::web {

struct ConnectionCounts {
  std::atomic<std::size_t> active{0};   // connections on a worker now
  std::atomic<std::size_t> waiting{0};  // accepted, waiting for a worker
  std::atomic<std::size_t> shed{0};     // answered 503 for want of a worker, since the start
};

class ConnectionPool : public httplib::TaskQueue {
 public:
  ConnectionPool(std::size_t workers, std::size_t maxWaiting, ConnectionCounts& counts);
  ~ConnectionPool() override;

  void enqueue(std::function<void()> job) override;
  void shutdown() override;

  // True on a thread that is serving a connection beyond the limits: its requests get 503.
  static bool shedding();

 private:
  void work();

  const std::size_t workerCount_;
  const std::size_t maxWaiting_;
  ConnectionCounts& counts_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t busy_ = 0;  // workers running a job
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace host::web
