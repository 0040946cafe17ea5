// Where the web server listens: "[ADDR:]PORT" as the command line gives it, and whether that
// address stays on this machine. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host::web {

struct ListenAddress {
  std::string host;  // a numeric IPv4 or IPv6 address (without brackets)
  uint16_t port = 0;  // 0: any free port, chosen when the server binds
  bool loopback = true;
};

// "8080" (on 127.0.0.1), "127.0.0.1:8080", "0.0.0.0:8080", "[::1]:8080", "localhost:8080".
// Only numeric addresses and "localhost" are taken: what a name resolves to could change
// between this check and the bind. nullopt and *error when the text is none of these.
std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string* error);

// 127.0.0.0/8 and ::1 (also as ::ffff:127.x.y.z).
bool isLoopbackAddress(std::string_view numericHost);

// A Host header that names this machine by a loopback address or "localhost", with or
// without a port: what a browser sends to a loopback server unless a page was served under
// another name that resolves here.
bool isLoopbackHostHeader(std::string_view host);

}  // namespace host::web
