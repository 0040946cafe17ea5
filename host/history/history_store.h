// The writer of history.db: a bounded queue that any host thread posts rows to without waiting
// for the disk, and one writer thread that commits what is queued in one transaction about
// every second (WAL mode), prunes old rows in small steps and reports when writing fails.
//
// Threads: post() from any thread (the collecting thread, the log reader, the command and
// client threads) holds the queue's mutex only to append; the writer thread swaps the whole
// queue out under the same mutex and writes it with the mutex released. A full queue drops the
// row and counts it (a real-time run never waits), unless the store was opened to wait for
// room (a simulation, whose clock is virtual and may wait for the disk).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/history/history_records.h"

namespace host::history {

struct HistoryConfig {
  std::filesystem::path file;  // <state dir>/history.db
  int64_t keepDays = 90;       // rows older than this (plant time, behind the newest row) go
  int64_t maxBytes = int64_t{256} << 20;  // past this size the oldest rows go
  std::size_t queueCapacity = 100'000;
  bool waitWhenFull = false;
  std::chrono::milliseconds batchInterval{1000};
  int64_t pruneStep = 2000;  // rows deleted per table and batch, at most
};

class HistoryStore {
 public:
  // Opens history.db, creating it and its tables when missing. A file that is not a database or
  // fails SQLite's quick check is renamed to history.db.corrupt-<UTC time> (with its -wal) and
  // a new one started; *note then says so. Nullptr and *error when no database can be had.
  // Main thread, before start().
  static std::unique_ptr<HistoryStore> open(const HistoryConfig& config, std::string* note, std::string* error);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Called on the writer thread when writing starts failing (ok false, with SQLite's reason)
  // and when it works again. Before start().
  void onWriteState(std::function<void(bool ok, const std::string& why)> hook) { writeState_ = std::move(hook); }
  // Called on the writer thread before each batch is taken from the queue: rows it posts go
  // into that batch (the log rings are read here, so history needs no thread of its own for
  // them). Before start().
  void beforeBatch(std::function<void()> hook) { beforeBatch_ = std::move(hook); }
  // The alarms that were not normal when the file was opened (they survive a restart).
  const std::vector<AlarmRecord>& savedAlarms() const { return savedAlarms_; }

  void start();
  // Writes everything queued and joins the writer. Idempotent.
  void stop();

  // Any thread; never waits for the disk. False when the row was dropped (queue full).
  bool post(HistoryRecord record);
  // Until every row posted before the call is committed or dropped, at most `limit`; false
  // when the limit passed first. Not on the collecting thread of a real-time run.
  bool flush(std::chrono::milliseconds limit);

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t written() const { return written_.load(std::memory_order_relaxed); }
  uint64_t batches() const { return batches_.load(std::memory_order_relaxed); }
  bool failing() const { return failing_.load(std::memory_order_relaxed); }
  const std::filesystem::path& file() const { return config_.file; }

 private:
  struct Writer;
  explicit HistoryStore(HistoryConfig config);
  void run();
  void writeBatch(std::vector<HistoryRecord>& batch);

  HistoryConfig config_;
  std::unique_ptr<Writer> writer_;  // the connection and its statements: writer thread only
  std::vector<AlarmRecord> savedAlarms_;
  std::function<void(bool, const std::string&)> writeState_;
  std::function<void()> beforeBatch_;

  std::mutex mutex_;
  std::condition_variable wake_;      // the writer: stop or flush asked for
  std::condition_variable progress_;  // posters waiting for room, flushers waiting for a batch
  std::vector<HistoryRecord> queue_;
  uint64_t posted_ = 0;     // rows accepted into the queue, ever
  uint64_t completed_ = 0;  // rows of the queue committed or dropped by the writer
  bool running_ = false;  // the writer thread was started and not yet joined
  bool stopping_ = false;
  bool flushAsked_ = false;
  std::thread thread_;

  std::atomic<uint64_t> dropped_{0}, written_{0}, batches_{0};
  std::atomic<bool> failing_{false};
};

}  // namespace host::history
