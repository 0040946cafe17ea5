// The newest server-sent event, for every client of /events at once. The publisher replaces
// it; each client thread waits for a newer one and takes a shared reference to its text.
// A slow client so skips states it had no time for and never holds more than one event:
// memory does not grow with the number of events a client leaves unread.
//
// Threads: publish() and close() on the publisher thread; waitNewer() on the server's
// connection threads. One mutex guards the slot; nobody holds it while writing to a socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace host::web {

// An unchanged state is sent again this often: the page takes three heartbeats without an
// event for a dead link and greys its values (the state tells it this figure, "heartbeatMs").
inline constexpr std::chrono::milliseconds kEventHeartbeat{500};

class EventChannel {
 public:
  struct Event {
    uint64_t sequence = 0;  // 0: none yet; grows by one per publish()
    std::shared_ptr<const std::string> text;
  };

  void publish(std::string text);
  // Waits until an event newer than `after` exists, the deadline passes or close() was called.
  // Returns the newest event (or the empty event when there is none yet).
  Event waitNewer(uint64_t after, std::chrono::steady_clock::time_point deadline) const;
  Event newest() const;
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable newer_;
  Event newest_;
  bool closed_ = false;
};

}  // namespace host::web
