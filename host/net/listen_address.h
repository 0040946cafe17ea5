// Network addresses as the command line gives them, one reading for every server and link of
// the host: "[ADDR:]PORT" where a server listens (--http, --modbus-server), "HOST:PORT" where a
// link connects (--modbus-io), host texts for client filters (--modbus-allow), and whether an
// address stays on this machine. Pure functions, but for the name lookups (getaddrinfo); any
// thread.
//
// A numeric IPv4 address is what inet_pton reads (four decimal numbers 0-255 without leading
// zeros: "127.0.0.01", "0x7f.1" and "127.1" are refused, never read as octal, hex or short
// forms); IPv6 is written in brackets where a port follows ("[::1]:5020").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct ListenAddress {
  std::string host;  // a numeric IPv4 or IPv6 address (without brackets)
  uint16_t port = 0;  // 0: any free port, chosen when the server binds
  bool loopback = true;
};

// "8080" (on 127.0.0.1), "127.0.0.1:8080", "0.0.0.0:8080", "[::1]:8080", "localhost:8080",
// "plant-box:8080". "localhost" is 127.0.0.1; another name is resolved here, once, to its first
// address, and that numeric address is what the server binds and what the loopback check sees.
// nullopt and *error ("'TEXT': reason", the reason naming the port or the address that is wrong).
std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string* error);

struct ConnectAddress {
  std::string host;  // a name or a numeric address (without brackets)
  uint16_t port = 0;  // from 1
};

// "HOST:PORT" or "[IPv6]:PORT" of a peer to connect to. A name is only checked for its form
// here and resolved at every connect, so that a device that moves to another address is found.
std::optional<ConnectAddress> parseConnectAddress(std::string_view text, std::string* error);

// The numeric addresses that `host` stands for: itself when numeric, every address a name
// resolves to (each once, in the resolver's order). Empty with *error when the text is a
// malformed number or a name that does not resolve.
std::vector<std::string> resolveHost(std::string_view host, std::string* error);

// "ADDR:PORT", with IPv6 addresses in brackets.
std::string formatEndpoint(std::string_view numericHost, uint16_t port);

// A port from 0 to 65535, decimal digits only.
std::optional<uint16_t> parsePort(std::string_view text);

// 127.0.0.0/8 and ::1 (also as ::ffff:127.x.y.z).
bool isLoopbackAddress(std::string_view numericHost);

// A Host header that names this machine by a loopback address or "localhost", with or
// without a port: what a browser sends to a loopback server unless a page was served under
// another name that resolves here.
bool isLoopbackHostHeader(std::string_view host);

}  // namespace host
