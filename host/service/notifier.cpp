// Notifier: the notify socket, the messages, and the pinger thread.
// Threads: main (constructor, ready, stopping, destructor) and the pinger.
#include "host/service/notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace host::service {

Notifier::Notifier(const uint32_t* tick, const Environment& env) : tick_(tick) {
  const char* socketName = env("NOTIFY_SOCKET");
  if (!socketName || !*socketName || (socketName[0] != '/' && socketName[0] != '@')) return;
  address_ = socketName;
  if (address_[0] == '@') address_[0] = '\0';
  if (address_.size() >= sizeof(sockaddr_un::sun_path)) return;
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (const char* usec = env("WATCHDOG_USEC"); usec && *usec) {
    const char* pid = env("WATCHDOG_PID");
    const bool forUs = !pid || !*pid || std::strtoll(pid, nullptr, 10) == ::getpid();
    const long long us = std::strtoll(usec, nullptr, 10);
    if (forUs && us > 0) watchdog_ = std::chrono::microseconds(us);
  }
}

Notifier::~Notifier() {
  stopping();
  if (fd_ >= 0) ::close(fd_);
}

uint32_t Notifier::tickNow() const { return tick_ ? __atomic_load_n(tick_, __ATOMIC_RELAXED) : 0; }

void Notifier::send(const std::string& message) {
  if (fd_ < 0) return;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, address_.data(), address_.size());
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                                  (address_[0] == '\0' ? 0 : 1));
  // A lost datagram is not retried: the next ping carries the same news.
  [[maybe_unused]] ssize_t n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                        reinterpret_cast<const sockaddr*>(&to), length);
}

void Notifier::ready() {
  if (fd_ < 0 || pinger_.joinable()) return;
  send("READY=1\nSTATUS=running, cycle " + std::to_string(tickNow()));
  pinger_ = std::thread([this] { ping(); });
}

void Notifier::stopping() {
  if (!pinger_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  pinger_.join();
  send("STOPPING=1\nSTATUS=stopping after cycle " + std::to_string(tickNow()));
}

// Every half watchdog period (every second without a watchdog): the cycle count, and WATCHDOG=1
// when __tick moved since the previous ping.
void Notifier::ping() {
  const auto period = watchdog_.count() > 0 ? watchdog_ / 2 : std::chrono::microseconds(1'000'000);
  uint32_t last = tickNow();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (wake_.wait_for(lock, period, [this] { return stop_; })) return;
    const uint32_t now = tickNow();
    std::string message;
    if (watchdog_.count() > 0 && now != last) message = "WATCHDOG=1\n";
    message += "STATUS=running, cycle " + std::to_string(now);
    if (now == last) message += " (the cycle has not advanced)";
    last = now;
    send(message);
  }
}

}  // namespace host::service
