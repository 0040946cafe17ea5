// A small HTTP/1.1 client for the web tests, on RawConnection: one request per connection
// (Connection: close), the whole reply read until the server closes, chunked bodies joined.
// Loopback only. One test thread owns each HttpClient.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/web/raw_http.h"

namespace host::web::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  Headers headers;
  std::string body;

  // The value of a header (name in any case); empty when absent.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    }
    return {};
  }
};

// The reply in `text` (status line, headers, body); nullopt when it is incomplete.
inline std::optional<HttpReply> parseReply(const std::string& text) {
  const std::size_t end = text.find("\r\n\r\n");
  if (text.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return std::nullopt;
  HttpReply r;
  r.status = std::stoi(text.substr(9, 3));
  for (std::size_t at = text.find("\r\n") + 2; at < end;) {
    const std::size_t lineEnd = text.find("\r\n", at);
    const std::string line = text.substr(at, lineEnd - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    at = lineEnd + 2;
  }
  std::string body = text.substr(end + 4);
  if (r.header("Transfer-Encoding") == "chunked") {
    std::string joined;
    for (std::size_t at = 0;;) {
      const std::size_t sizeEnd = body.find("\r\n", at);
      if (sizeEnd == std::string::npos) break;
      const std::size_t size = std::stoul(body.substr(at, sizeEnd - at), nullptr, 16);
      if (size == 0) break;
      joined += body.substr(sizeEnd + 2, size);
      at = sizeEnd + 2 + size + 2;
    }
    body = std::move(joined);
  }
  r.body = std::move(body);
  return r;
}

class HttpClient {
 public:
  // `source`: the loopback address to connect from (default: the kernel's choice, 127.0.0.1).
  explicit HttpClient(uint16_t port, std::string host = "127.0.0.1", const char* source = nullptr)
      : port_(port), host_(std::move(host)), source_(source) {}

  std::optional<HttpReply> request(const std::string& method, const std::string& path, const Headers& headers = {},
                                   const std::string& body = "", const std::string& contentType = "") const {
    RawConnection c(port_, 0, source_);
    if (!c.connected()) return std::nullopt;
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    if (!contentType.empty()) text += "Content-Type: " + contentType + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    // A server that refuses the request before its body may close while it is being sent.
    c.send(text);
    c.readUntilClosed(std::chrono::seconds(10));
    return parseReply(c.received());
  }

  std::optional<HttpReply> get(const std::string& path, const Headers& headers = {}) const {
    return request("GET", path, headers);
  }
  std::optional<HttpReply> post(const std::string& path, const std::string& body, const std::string& contentType,
                                const Headers& headers = {}) const {
    return request("POST", path, headers, body, contentType);
  }

 private:
  uint16_t port_;
  std::string host_;
  const char* source_;
};

}  // namespace host::web::test
