// The bounded connection threads (see connection_pool.h).
#include "host/web/connection_pool.h"

namespace host::web {
namespace {
thread_local bool tShedding = false;
}

ConnectionPool::ConnectionPool(std::size_t workers, std::size_t maxWaiting, ConnectionCounts& counts)
    : workerCount_(workers), maxWaiting_(maxWaiting), counts_(counts) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

ConnectionPool::~ConnectionPool() { shutdown(); }

bool ConnectionPool::shedding() { return tShedding; }

void ConnectionPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // Workers that are not busy take queued jobs at once; only the jobs beyond them wait.
    if (busy_ + jobs_.size() < workerCount_ + maxWaiting_ && !stopping_) {
      jobs_.push_back(std::move(job));
      counts_.waiting.fetch_add(1);
      ready_.notify_one();
      return;
    }
  }
  // Every worker is busy and the waiting room is full. The job must still run: only it can
  // close the accepted socket. Its requests are answered 503 without work.
  counts_.shed.fetch_add(1);
  tShedding = true;
  job();
  tShedding = false;
}

void ConnectionPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

void ConnectionPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Waiting connections are still served at a shutdown, so that each socket is closed.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      counts_.waiting.fetch_sub(1);
      counts_.active.fetch_add(1);
    }
    job();
    counts_.active.fetch_sub(1);
    std::lock_guard lock(mutex_);
    --busy_;
  }
}

}  // namespace host::web
