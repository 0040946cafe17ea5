// How a client's byte stream splits into Modbus TCP requests: each one is its MBAP header
// (transaction id, protocol id, length, unit id) and exactly `length - 1` bytes of PDU after
// it. Nothing else decides where a request ends, so no byte of one request is ever read as
// the next. Pure functions; any thread (each connection's thread uses them on its own bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host::modbus {

inline constexpr std::size_t kMbapHeaderSize = 7;  // the unit id is its last byte
// The length field counts the unit id and the PDU: a function code at least, 253 bytes of
// PDU at most (a Modbus PDU's limit).
inline constexpr unsigned kMinMbapLength = 2, kMaxMbapLength = 254;
inline constexpr std::size_t kMaxFrameSize = kMbapHeaderSize - 1 + kMaxMbapLength;

struct FrameCheck {
  enum class Status : uint8_t { Complete, Incomplete, Broken };
  Status status = Status::Incomplete;
  std::size_t size = 0;  // Complete: the bytes of the whole request, header included
  std::string reason;    // Broken: what is wrong, for the log
};

// The first request in `data`: complete, not yet all received, or broken (a protocol id other
// than 0, a length outside 2..254), after which the stream has no trustworthy framing left.
FrameCheck checkFrame(const uint8_t* data, std::size_t size);

}  // namespace host::modbus
