// A plain TCP client for the web tests: requests that an HTTP library would not send (a
// chunked body, a wrong Host, endless headers), sockets that connect and say nothing, and
// event streams read by hand. Loopback only. One test thread owns each RawConnection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace host::web::test {

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; `receiveBuffer` > 0 shrinks the socket's receive buffer first;
  // `source` (a loopback address such as 127.0.0.2) is the address it connects from.
  explicit RawConnection(uint16_t port, int receiveBuffer = 0, const char* source = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads what arrives within `wait` (at most one poll); false when the peer closed.
  bool readSome(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buf[16384];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Reads until the text holds `needle` or the deadline passes.
  bool readUntil(const std::string& needle, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (received_.find(needle) == std::string::npos) {
      if (closed_ || std::chrono::steady_clock::now() >= end) return false;
      readSome(std::chrono::milliseconds(50));
    }
    return true;
  }

  // Reads until the peer closes the connection or the deadline passes; true when it closed.
  bool readUntilClosed(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!closed_ && std::chrono::steady_clock::now() < end) readSome(std::chrono::milliseconds(50));
    return closed_;
  }

  std::string& received() { return received_; }
  bool closed() const { return closed_; }

  // The status code of the first response received, if its status line is complete.
  std::optional<int> status() const {
    if (received_.compare(0, 9, "HTTP/1.1 ") != 0 || received_.size() < 12) return std::nullopt;
    return std::stoi(received_.substr(9, 3));
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

}  // namespace host::web::test
