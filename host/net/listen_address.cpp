// Reading of addresses and ports, name lookups and the loopback checks (see listen_address.h).
#include "host/net/listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace host {
namespace {

// None covers both host names and malformed addresses; checkHost tells them apart.
enum class Family { None, V4, V6 };

Family familyOf(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return Family::V4;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return Family::V6;
  return Family::None;
}

// The host is a copy, but port is a view into the text that was split, so that text must outlive
// this struct.
struct HostPort {
  std::string host;  // empty when the text is a port alone
  std::string_view port;
  bool bracketed = false;
};

// The text split at its port's colon: "[V6]:PORT", "HOST:PORT" or, when `portAlone`, "PORT".
std::optional<HostPort> splitHostPort(std::string_view text, bool portAlone, std::string* why) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // A port is required after the bracket, so "[::1]" alone is refused. "[::1]:5020" splits into
    // "::1" and "5020"; an empty port passes here and fails in parsePort.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *why = "expected [IPv6]:PORT";
      return std::nullopt;
    }
    return HostPort{std::string(text.substr(1, close - 1)), text.substr(close + 2), true};
  }
  // Splitting at the last colon leaves the other colons of an unbracketed IPv6 address in the
  // host: "::1:5020" gives the host "::1", which the check below refuses because its port would be
  // ambiguous.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    if (portAlone) return HostPort{std::string(), text, false};
    *why = "expected HOST:PORT";
    return std::nullopt;
  }
  HostPort split{std::string(text.substr(0, colon)), text.substr(colon + 1), false};
  if (split.host.find(':') != std::string::npos) {
    *why = "write an IPv6 address in brackets, [ADDR]:PORT";
    return std::nullopt;
  }
  return split;
}

// Empty when `host` is a numeric address or a well-formed name; else the reason.
std::string checkHost(const std::string& host, bool bracketed) {
  if (host.empty()) return "the address is empty";
  const Family family = familyOf(host);
  if (bracketed) return family == Family::V6 ? "" : "'" + host + "' in brackets is not an IPv6 address";
  if (family == Family::V4) return "";
  // A text that the older inet_aton reads as a number (octal "127.0.0.01", hex "0x7f.1", the
  // short "127.1") or that has only digits and dots is a malformed IPv4 address, not a name.
  in_addr legacy{};
  const bool numeric = std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  if (numeric || inet_aton(host.c_str(), &legacy) != 0)
    return "'" + host + "' is not an IPv4 address (four numbers from 0 to 255, without leading zeros)";
  const bool nameChars = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  // 253 characters is the longest DNS name in text form. A trailing dot is allowed, a leading one
  // is not.
  if (!nameChars || host.size() > 253 || host.front() == '-' || host.front() == '.')
    return "'" + host + "' is neither a numeric address (IPv4, [IPv6]) nor a host name";
  return "";
}

}  // namespace

std::optional<uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars accepts no sign or leading space for an unsigned value, so "+80" and " 80" fail;
  // ptr refuses "80a", and 70000 parses but fails the range check.
  if (text.empty() || ec != std::errc() || ptr != end || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::vector<std::string> resolveHost(std::string_view text, std::string* error) {
  const std::string host(text);
  // No port follows here, so a bare IPv6 address is fine; passing it as bracketed keeps checkHost
  // from refusing its colons.
  if (const std::string why = checkHost(host, familyOf(host) == Family::V6); !why.empty()) {
    if (error) *error = why;
    return {};
  }
  if (familyOf(host) != Family::None) return {host};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    if (error) *error = "cannot resolve '" + host + "': " + gai_strerror(rc);
    return {};
  }
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char numeric[NI_MAXHOST];
    // NI_NUMERICHOST asks for the address as text instead of a reverse name lookup. An entry that
    // cannot be converted is skipped.
    if (getnameinfo(a->ai_addr, a->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::find(addresses.begin(), addresses.end(), numeric) == addresses.end()) addresses.emplace_back(numeric);
  }
  // The list belongs to getaddrinfo and is released only now that the addresses are copied as
  // text.
  freeaddrinfo(found);
  if (addresses.empty() && error) *error = "cannot resolve '" + host + "': no address";
  return addresses;
}

// Port 5020 on "::1" becomes "[::1]:5020", the form that splitHostPort can read back.
std::string formatEndpoint(std::string_view numericHost, uint16_t port) {
  const std::string host(numericHost);
  return (familyOf(host) == Family::V6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool isLoopbackAddress(std::string_view numericHost) {
  const std::string host(numericHost);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // A name is not looked up, so even "localhost" gives false here; callers handle it themselves.
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(v6.s6_addr, kLoopback, 16) == 0) return true;
  static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // In an IPv4-mapped address, byte 12 is the first number of the IPv4 part.
  return std::memcmp(v6.s6_addr, kMappedPrefix, 12) == 0 && v6.s6_addr[12] == 127;
}

std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<ListenAddress> {
    if (error) *error = "'" + std::string(text) + "': " + why;
    return std::nullopt;
  };
  std::string why;
  std::optional<HostPort> split = splitHostPort(text, true, &why);
  if (!split) return fail(why);
  const std::optional<uint16_t> port = parsePort(split->port);
  if (!port) return fail("the port '" + std::string(split->port) + "' is not a number from 0 to 65535");
  std::string host = split->host;
  // The size comparison tells "8080" from ":8080". Both have an empty host, but only in the first
  // is the port the whole text; the second keeps its empty host and is refused by checkHost.
  if (!split->bracketed && host.empty() && split->port.size() == text.size()) host = "127.0.0.1";
  // Replaced before the checks, so this spelling needs no lookup.
  if (host == "localhost") host = "127.0.0.1";
  if (why = checkHost(host, split->bracketed); !why.empty()) return fail(why);
  if (familyOf(host) == Family::None) {
    const std::vector<std::string> addresses = resolveHost(host, &why);
    if (addresses.empty()) return fail(why);
    host = addresses.front();
  }
  return ListenAddress{host, *port, isLoopbackAddress(host)};
}

std::optional<ConnectAddress> parseConnectAddress(std::string_view text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<ConnectAddress> {
    if (error) *error = "'" + std::string(text) + "': " + why;
    return std::nullopt;
  };
  std::string why;
  std::optional<HostPort> split = splitHostPort(text, false, &why);
  if (!split) return fail(why);
  const std::optional<uint16_t> port = parsePort(split->port);
  // Port 0 means "any free port" only to a listener; a peer cannot be reached on it.
  if (!port || *port == 0) return fail("the port '" + std::string(split->port) + "' is not a number from 1 to 65535");
  if (why = checkHost(split->host, split->bracketed); !why.empty()) return fail(why);
  return ConnectAddress{split->host, *port};
}

bool isLoopbackHostHeader(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    // After the bracket there may be nothing or a colon with a valid port: "[::1]" and
    // "[::1]:8080" pass this step, "[::1]x" does not.
    if (!rest.empty() && (rest.front() != ':' || !parsePort(rest.substr(1)))) return false;
    return isLoopbackAddress(name.substr(1, close - 1));
  }
  if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    if (!parsePort(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  std::string lower(name);
  // Host names ignore case; folding only A to Z keeps the result independent of the locale.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "localhost" || lower == "localhost.") return true;
  // Other names are refused without a lookup. IPv6 counts only in brackets: "::1:80" leaves "::1"
  // here, which is not V4.
  return familyOf(lower) == Family::V4 && isLoopbackAddress(lower);
}

}  // namespace host
