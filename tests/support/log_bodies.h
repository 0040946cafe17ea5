// Self-checking log message bodies for the log ring concurrency tests: each body carries its
// writer, its sequence number, its own length and a checksum over everything before it, so a
// reader can tell a whole message from a torn one or from another record's bytes.
// Header-only: used by the unit tests and by the tests that load the module.
// Pure functions; any writer or reader thread of those tests calls them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace logtest {

constexpr uint32_t kHeaderSize = 12;  // writer, seq, size
constexpr uint32_t kMinBody = kHeaderSize + 4;

inline uint32_t fnv1a(const unsigned char* p, uint32_t n) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Fills `out` with a body of `size` bytes (at least kMinBody) for (writer, seq).
inline void makeBody(uint32_t writer, uint32_t seq, uint32_t size, std::vector<char>& out) {
  out.resize(size);
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(p, &writer, 4);
  std::memcpy(p + 4, &seq, 4);
  std::memcpy(p + 8, &size, 4);
  for (uint32_t i = kHeaderSize; i + 4 < size; ++i)
    p[i] = static_cast<unsigned char>((writer * 131u + seq * 7u + i) ^ (i >> 8));
  const uint32_t sum = fnv1a(p, size - 4);
  std::memcpy(p + size - 4, &sum, 4);
}

struct Decoded {
  uint32_t writer;
  uint32_t seq;
};

// True when the `size` bytes at `buf` are one whole body as makeBody wrote it.
inline bool checkBody(const char* buf, uint32_t size, Decoded& out) {
  if (size < kMinBody) return false;
  auto* p = reinterpret_cast<const unsigned char*>(buf);
  uint32_t stated, sum;
  std::memcpy(&out.writer, p, 4);
  std::memcpy(&out.seq, p + 4, 4);
  std::memcpy(&stated, p + 8, 4);
  std::memcpy(&sum, p + size - 4, 4);
  if (stated != size || sum != fnv1a(p, size - 4)) return false;
  for (uint32_t i = kHeaderSize; i + 4 < size; ++i)
    if (p[i] != static_cast<unsigned char>((out.writer * 131u + out.seq * 7u + i) ^ (i >> 8))) return false;
  return true;
}

// Body sizes that mix short messages with long ones, so that records wrap the ring end often
// and slow writers get lapped.
inline uint32_t bodySizeFor(uint32_t writer, uint32_t seq) {
  const uint32_t r = (writer * 2654435761u) ^ (seq * 40503u);
  if (r % 16 == 0) return 1000 + r % 5000;
  return kMinBody + r % 240;
}

}  // namespace logtest
