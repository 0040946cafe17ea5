// The newest server-sent event (see event_channel.h).
#include "host/web/event_channel.h"

namespace host::web {

void EventChannel::publish(std::string text) {
  // Built before locking, so the mutex covers only the swap. Clients still sending the previous
  // event keep its text alive through their own reference.
  auto shared = std::make_shared<const std::string>(std::move(text));
  {
    std::lock_guard lock(mutex_);
    newest_ = Event{newest_.sequence + 1, std::move(shared)};
  }
  newer_.notify_all();
}

EventChannel::Event EventChannel::waitNewer(uint64_t after, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  // Returns at once if a newer event is already there. After a timeout or close() the result may
  // be no newer than `after`, so callers must compare the sequence.
  newer_.wait_until(lock, deadline, [&] { return closed_ || newest_.sequence > after; });
  return newest_;
}

EventChannel::Event EventChannel::newest() const {
  std::lock_guard lock(mutex_);
  return newest_;
}

void EventChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  newer_.notify_all();
}

bool EventChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace host::web
