// The client filter of the Modbus server (see address_filter.h).
#include "host/modbus/address_filter.h"

#include <charconv>

namespace host::modbus {

std::optional<uint32_t> parseIpv4(std::string_view text) {
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    unsigned octet = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), octet);
    const std::size_t digits = static_cast<std::size_t>(end - text.data());
    if (ec != std::errc() || digits == 0 || digits > 3 || octet > 255) return std::nullopt;
    address = address << 8 | octet;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

std::string formatIpv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
         std::to_string(a & 255);
}

bool AddressFilter::add(std::string_view cidr, std::string* error) {
  const std::size_t slash = cidr.find('/');
  const std::optional<uint32_t> address = parseIpv4(cidr.substr(0, slash));
  unsigned prefix = 32;
  bool ok = address.has_value();
  if (ok && slash != std::string_view::npos) {
    const std::string_view bits = cidr.substr(slash + 1);
    const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    ok = ec == std::errc() && end == bits.data() + bits.size() && !bits.empty() && prefix <= 32;
  }
  if (!ok) {
    if (error) *error = "'" + std::string(cidr) + "' is not an IPv4 address or block (e.g. 192.168.10.0/24)";
    return false;
  }
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  if ((*address & ~mask) != 0) {
    if (error)
      *error = "'" + std::string(cidr) + "' has host bits set; the block is " + formatIpv4(*address & mask) + "/" +
               std::to_string(prefix);
    return false;
  }
  blocks_.push_back({*address, mask});
  return true;
}

bool AddressFilter::allows(uint32_t address) const {
  if (blocks_.empty()) return true;
  for (const Block& b : blocks_) {
    if ((address & b.mask) == b.network) return true;
  }
  return false;
}

}  // namespace host::modbus
