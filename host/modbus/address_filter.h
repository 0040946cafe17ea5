// Which IPv4 clients the Modbus server accepts: a list of CIDR blocks (--modbus-allow), empty
// for every client. Parsed once on the main thread; immutable afterwards, read by the server's
// accepting thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::modbus {

// An IPv4 address in host byte order, from dotted text ("10.1.2.3").
std::optional<uint32_t> parseIpv4(std::string_view text);
std::string formatIpv4(uint32_t address);

class AddressFilter {
 public:
  // Adds "A.B.C.D/N" or a single address "A.B.C.D" (/32); false when the text is neither or the
  // address has bits set past the prefix (10.1.2.3/8 is a mistake, not 10.0.0.0/8).
  bool add(std::string_view cidr, std::string* error);
  bool allows(uint32_t address) const;
  bool empty() const { return blocks_.empty(); }

 private:
  struct Block {
    uint32_t network;
    uint32_t mask;
  };
  std::vector<Block> blocks_;
};

}  // namespace host::modbus
