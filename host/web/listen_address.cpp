// Parsing of the listen address and the loopback checks (see listen_address.h).
#include "host/web/listen_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace host::web {
namespace {

std::optional<uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars takes no leading blank or '+', and stopping before the end rejects "80a". 70000
  // fits in unsigned and is caught by the range check, before the cast could wrap it.
  if (text.empty() || ec != std::errc() || ptr != end || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

enum class Family { None, V4, V6 };

Family familyOf(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  // inet_pton only parses numeric text and never resolves a name, so a host name ends up as None.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return Family::V4;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return Family::V6;
  return Family::None;
}

}  // namespace

bool isLoopbackAddress(std::string_view numericHost) {
  const std::string host(numericHost);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(v6.s6_addr, kLoopback, 16) == 0) return true;
  static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6.s6_addr, kMappedPrefix, 12) == 0 && v6.s6_addr[12] == 127;
}

std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<ListenAddress> {
    if (error) *error = "'" + std::string(text) + "': " + why;
    return std::nullopt;
  };
  std::string host = "127.0.0.1";
  std::string_view portText = text;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // The size check comes before the index: "[::1]" ends at its bracket and has no character
    // after it to read.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return fail("expected [IPv6]:PORT");
    host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
    // A bare "::1" splits at its last colon into host ":" and port "1"; the colon left in the host
    // gives it away as IPv6 without brackets.
    if (host.find(':') != std::string::npos) return fail("write an IPv6 address in brackets, [ADDR]:PORT");
  }
  if (host == "localhost") host = "127.0.0.1";
  std::optional<uint16_t> port = parsePort(portText);
  if (!port) return fail("the port must be a number from 0 to 65535");
  if (familyOf(host) == Family::None) return fail("the address must be numeric (IPv4, [IPv6]) or localhost");
  // host was rewritten from "localhost" above, so the flag is computed from the numeric address
  // that is returned.
  return ListenAddress{host, *port, isLoopbackAddress(host)};
}

bool isLoopbackHostHeader(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    // After the bracket only nothing or a valid port may follow: "[::1]" and "[::1]:8080" pass,
    // "[::1]x" does not.
    if (!rest.empty() && (rest.front() != ':' || !parsePort(rest.substr(1)))) return false;
    return isLoopbackAddress(name.substr(1, close - 1));
  }
  if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    if (!parsePort(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  std::string lower(name);
  // Host names ignore case; only ASCII letters are folded, independent of the locale.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "localhost" || lower == "localhost.") return true;
  // IPv6 counts only in brackets: "::1:80" is cut to "::1" above, and the V4 condition turns it
  // down.
  return familyOf(lower) == Family::V4 && isLoopbackAddress(lower);
}

}  // namespace host::web
