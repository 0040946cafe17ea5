// The MBAP framing of requests (see mbap_frame.h).
#include "host/modbus/mbap_frame.h"

namespace host::modbus {

FrameCheck checkFrame(const uint8_t* data, std::size_t size) {
  FrameCheck check;
  // Six bytes are enough to judge the header; the unit id is already counted by the length field.
  if (size < kMbapHeaderSize - 1) return check;  // the length is not in yet
  const unsigned protocol = unsigned(data[2]) << 8 | data[3];
  const unsigned length = unsigned(data[4]) << 8 | data[5];
  // The header is judged before the body has arrived, so a bad one is reported at once instead of
  // waiting for bytes that may never come.
  if (protocol != 0) {
    check.status = FrameCheck::Status::Broken;
    check.reason = "protocol id " + std::to_string(protocol) + " is not Modbus (0)";
  } else if (length < kMinMbapLength || length > kMaxMbapLength) {
    check.status = FrameCheck::Status::Broken;
    check.reason = "MBAP length " + std::to_string(length) + " is outside " + std::to_string(kMinMbapLength) + ".." +
                   std::to_string(kMaxMbapLength);
  } else if (size >= kMbapHeaderSize - 1 + length) {
    // A length of 6 makes a request of 12 bytes; bytes beyond that are left for the caller's next
    // check.
    check.status = FrameCheck::Status::Complete;
    check.size = kMbapHeaderSize - 1 + length;
  }
  return check;
}

}  // namespace host::modbus
