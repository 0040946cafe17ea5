// The client filter of the Modbus server (see address_filter.h).
#include "host/modbus/address_filter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include "host/net/listen_address.h"

namespace host::modbus {
namespace {

// The first 96 bits of ::ffff:a.b.c.d; an address that starts with them counts as IPv4 throughout.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

IpAddress mapped(const in_addr& v4) {
  IpAddress a;
  std::memcpy(a.bytes.data(), kMappedPrefix, 12);
  // s_addr is already in network byte order, so its bytes are copied without swapping.
  std::memcpy(a.bytes.data() + 12, &v4.s_addr, 4);
  return a;
}

// The first `prefix` bits of `a`.
IpAddress masked(const IpAddress& a, unsigned prefix) {
  IpAddress m = a;
  for (unsigned i = 0; i < 16; ++i) {
    // How many leading bits of byte i survive. Prefix 100 keeps bytes 0 to 11 whole, four bits of
    // byte 12 (mask 0xF0) and nothing after it.
    const unsigned keep = prefix >= 8 * (i + 1) ? 8 : prefix > 8 * i ? prefix - 8 * i : 0;
    m.bytes[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
  }
  return m;
}

}  // namespace

bool IpAddress::isV4() const { return std::memcmp(bytes.data(), kMappedPrefix, 12) == 0; }

std::optional<IpAddress> IpAddress::parse(std::string_view numeric) {
  const std::string text(numeric);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return mapped(v4);
  IpAddress a;
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

// A socket of any family but IPv4 and IPv6 has no address here.
std::optional<IpAddress> IpAddress::of(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) return mapped(reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
  if (peer.ss_family != AF_INET6) return std::nullopt;
  IpAddress a;
  std::memcpy(a.bytes.data(), reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr.s6_addr, 16);
  return a;
}

std::string IpAddress::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  if (isV4()) return inet_ntop(AF_INET, bytes.data() + 12, out, sizeof out) ? out : "?";
  return inet_ntop(AF_INET6, bytes.data(), out, sizeof out) ? out : "?";
}

// Without a slash the text is resolved and may add several entries; with one it must be a numeric
// block and adds exactly one. A refused text adds nothing.
bool AddressFilter::add(std::string_view block, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = "'" + std::string(block) + "': " + why;
    return false;
  };
  const std::size_t slash = block.find('/');
  const std::string_view host = block.substr(0, slash);
  if (slash == std::string_view::npos) {
    // A single address, or a name: every address it stands for, each alone.
    std::string why;
    const std::vector<std::string> addresses = resolveHost(host, &why);
    if (addresses.empty()) return fail(why);
    for (const std::string& numeric : addresses) {
      // 128 bits compare the whole address, for IPv4 too, as it is held in 16 bytes.
      if (std::optional<IpAddress> a = IpAddress::parse(numeric)) blocks_.push_back({*a, 128});
    }
    return true;
  }
  const std::optional<IpAddress> address = IpAddress::parse(host);
  if (!address) return fail("not an address block (IPv4 192.168.10.0/24 or IPv6 fd00:1::/64)");
  const unsigned maxBits = address->isV4() ? 32 : 128;
  const std::string_view bits = block.substr(slash + 1);
  unsigned prefix = 0;
  const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  // The end check refuses trailing text such as "24x", and from_chars takes no sign for an
  // unsigned number, so "-1" fails as well.
  if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || prefix > maxBits)
    return fail("the prefix length must be a number from 0 to " + std::to_string(maxBits));
  // IPv4 prefixes move behind the 96 mapped bits: /24 becomes 120.
  const unsigned prefix128 = address->isV4() ? prefix + 96 : prefix;
  const IpAddress network = masked(*address, prefix128);
  if (network != *address)
    return fail("has host bits set; the block is " + network.text() + "/" + std::to_string(prefix));
  blocks_.push_back({network, prefix128});
  return true;
}

bool AddressFilter::allows(const IpAddress& address) const {
  // No blocks means no restriction, not that everyone is refused.
  if (blocks_.empty()) return true;
  for (const Block& b : blocks_) {
    if (masked(address, b.prefix) == b.network) return true;
  }
  return false;
}

}  // namespace host::modbus
