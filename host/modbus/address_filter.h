// Which clients the Modbus server accepts: a list of address blocks (--modbus-allow), IPv4
// ("192.168.10.0/24", "10.0.0.7") or IPv6 ("fd00:1::/64", "::1/128"), or host names whose
// every address is taken alone; empty for every client. IPv4 is held as the IPv6 form a
// dual-stack socket reports (::ffff:a.b.c.d), so a block matches a peer however it came in.
// Parsed once on the main thread; immutable afterwards, read by the server's accepting thread.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::modbus {

// An IPv4 or IPv6 address in its 16-byte IPv6 form.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};
  bool isV4() const;  // ::ffff:a.b.c.d
  // A numeric address as inet_pton reads it; nullopt otherwise.
  static std::optional<IpAddress> parse(std::string_view numeric);
  static std::optional<IpAddress> of(const sockaddr_storage& peer);
  std::string text() const;  // "10.1.2.3" or "fd00::1"
  bool operator==(const IpAddress&) const = default;
  auto operator<=>(const IpAddress&) const = default;
};

class AddressFilter {
 public:
  // Adds "ADDR/N", a single address (/32, /128) or a host name (each address it resolves to);
  // false with *error when the text is none of these, or the address has bits set past the
  // prefix (10.1.2.3/8 is a mistake, not 10.0.0.0/8).
  bool add(std::string_view block, std::string* error);
  bool allows(const IpAddress& address) const;
  bool empty() const { return blocks_.empty(); }

 private:
  struct Block {
    IpAddress network;
    unsigned prefix;  // of the 128 bits
  };
  std::vector<Block> blocks_;
};

}  // namespace host::modbus
