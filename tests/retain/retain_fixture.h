// Helpers of the retain unit tests: a scratch working directory per test, files built
// independently of the module (zlib's crc32 as the reference checksum), and a clock the test
// steps. Tests run single-threaded; nothing here is shared between processes.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runtime/plc_main.h"
#include "runtime/retain.h"
#include "tests/support/scratch_dir.h"

namespace retain_test {

using Bytes = std::vector<uint8_t>;

inline uint32_t zlibCrc(const Bytes& b) {
  return static_cast<uint32_t>(crc32(0L, b.data(), static_cast<uInt>(b.size())));
}

inline void appendLe32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Appends the little-endian CRC-32 of everything before it.
inline Bytes sealed(Bytes b) {
  appendLe32(b, zlibCrc(b));
  return b;
}

// A complete retain file: S, N, hash, values, CRC-32.
inline Bytes retainFile(uint32_t area_size, const Bytes& hash, const Bytes& values) {
  Bytes b;
  appendLe32(b, area_size);
  appendLe32(b, static_cast<uint32_t>(hash.size()));
  b.insert(b.end(), hash.begin(), hash.end());
  b.insert(b.end(), values.begin(), values.end());
  return sealed(b);
}

inline void writeFile(const std::string& name, const Bytes& b) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline std::optional<Bytes> readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& name) { return std::filesystem::exists(name); }

// Clock and stop request that a test steps; installed as the save decision's time source.
struct SteppedClock {
  static inline IEC_TIME now = {0, 0};
  static inline int stopping = 0;
  static void read(IEC_TIME* out) { *out = now; }
  static int stopRequest() { return stopping; }
  static void set(int32_t sec, int32_t ms) { now = {sec, ms * 1000000}; }
};

// Each test works in a fresh directory of its own (the retain files live in the current
// directory), with the save timing and the retain record reset as at module load.
class RetainDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SteppedClock::set(1000, 0);
    SteppedClock::stopping = 0;
    retain::setTimeSource(SteppedClock::read, SteppedClock::stopRequest);
    retain::resetLastSave();
    PLC_ID = nullptr;
  }
  void TearDown() override {
    if (retain_buffer) {
      std::fclose(retain_buffer);
      retain_buffer = nullptr;
    }
    CleanupRetain();
    retain::setTimeSource(nullptr, nullptr);
    PLC_ID = nullptr;
  }

  // Opens, fills and closes one save with the given values, as a publishing step does.
  static void saveValues(const Bytes& values) {
    InValidateRetainBuffer();
    uint32_t offset = 0;
    for (uint8_t v : values) {
      uint8_t copy = v;
      Retain(offset, 1, &copy);
      ++offset;
    }
    ValidateRetainBuffer();
  }

  // Made before SetUp and left after TearDown, so the cleanup above still runs inside it.
  orvante::test::ScratchDir scratch_{"orvante-retain-"};
};

}  // namespace retain_test
