// Helpers of the retain unit tests: a scratch working directory per test, files built
// independently of the module (zlib's crc32 as the reference checksum), a clock the test
// steps, file operations refused from a chosen one on, and the warnings logged. Tests run
// single-threaded unless they say otherwise; nothing here is shared between processes.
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

#include "platform/testing.h"
#include "runtime/log_rings.h"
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

// Refuses every file operation from the n-th of kind `op` on (1 = the first), with `error`:
// EIO stands for a process that died there (nothing after it reaches the files), ENOSPC for
// a full disk. Counts the operations of each kind it let through.
struct RefuseFrom : platform::testing::FileCallObserver {
  using Op = platform::testing::FileCall::Op;
  Op op;
  int nth;
  int error;
  int seen = 0;
  bool refusing = false;
  // Refuse only operations of kind `op` (a full disk), not everything after (a death).
  bool only_that_kind = false;
  RefuseFrom(Op o, int n, int e) : op(o), nth(n), error(e) {}
  int before(const platform::testing::FileCall& call) override {
    if (call.op == op && ++seen >= nth) refusing = true;
    if (!refusing) return 0;
    if (only_that_kind && call.op != op) return 0;
    return error;
  }
  void after(const platform::testing::FileCall&, int) override {}
};

// Installs an observer for one scope.
struct Observing {
  explicit Observing(platform::testing::FileCallObserver* o) { platform::testing::setFileCallObserver(o); }
  ~Observing() { platform::testing::setFileCallObserver(nullptr); }
};

// The texts of the warnings logged from message number `from` on.
inline std::vector<std::string> warningsFrom(uint32_t from) {
  std::vector<std::string> out;
  for (uint32_t id = from; id < GetLogCount(LOG_WARNING); ++id) {
    char text[512];
    uint32_t n = GetLogMessage(LOG_WARNING, id, text, sizeof text, nullptr, nullptr, nullptr);
    // Logged with the terminating zero.
    out.emplace_back(text, n > 0 ? std::min<uint32_t>(n, sizeof text) - 1 : 0);
  }
  return out;
}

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
    platform::testing::setFileCallObserver(nullptr);
    // Releases a save image left open; what is left then is a start-up check's file.
    CleanupRetain();
    if (retain_buffer) {
      std::fclose(retain_buffer);
      retain_buffer = nullptr;
    }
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
