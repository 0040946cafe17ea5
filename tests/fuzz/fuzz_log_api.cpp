// Fuzz target: the log API driven by the input as a sequence of operations (append with random
// levels, sizes and bodies; read with random levels, numbers and buffer sizes; counts; reset),
// checked against a model of the rings: which messages are still whole in their ring, their
// lengths, bodies and stamps, and that a read never writes past the caller's buffer (each
// buffer is a heap block of exactly the size passed; the address sanitizer sees the rest).
// Single-threaded.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "runtime/log_rings.h"
#include "runtime/plc_main.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using orvante::logs::kLevels;
using orvante::logs::kMaxBody;
using orvante::logs::kRingSize;
using orvante::logs::kTrailerSize;

constexpr char kTooBig[] = "Logging error : message too big";

struct Record {
  uint64_t start;  // linear position of the body
  std::vector<char> body;
  uint32_t tick;
  int32_t secLow, secHigh;  // the wall clock before and after the append
};

struct Level {
  uint32_t count = 0;
  uint64_t end = 0;  // linear position after the newest record
  std::deque<Record> records;  // the ones that may still be whole, oldest first
};

Level model[kLevels];

void modelAppend(uint32_t level, const char* body, uint32_t size, int32_t before, int32_t after) {
  Level& m = model[level];
  m.records.push_back(Record{m.end, std::vector<char>(body, body + size), __tick, before, after});
  m.end += size + kTrailerSize;
  ++m.count;
  // A record whose body start newer records have reached is gone.
  while (!m.records.empty() && m.end - m.records.front().start > kRingSize) m.records.pop_front();
}

const Record* modelFind(uint32_t level, uint32_t id) {
  const Level& m = model[level];
  if (id >= m.count) return nullptr;
  const uint32_t back = m.count - 1 - id;
  if (back >= m.records.size()) return nullptr;
  return &m.records[m.records.size() - 1 - back];
}

int32_t seconds() {
  IEC_TIME t;
  PLC_GetTime(&t);
  return t.tv_sec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  ResetLogCount();
  for (Level& m : model) m = Level{};
  std::vector<char> body;

  for (int ops = 0; !in.done() && ops < 2000; ++ops) {
    const uint8_t op = in.u8();
    switch (op % 4) {
      case 0: {  // append
        const uint32_t level = op & 0x80 ? in.u32() : in.u8() % 5;
        uint32_t n = in.u16();
        if (op & 0x40) n = kMaxBody - 8 + (n % 16);  // around the largest body
        else if (op & 0x20) n %= 64;
        body.resize(n);
        const uint8_t seed = in.u8();
        for (uint32_t i = 0; i < n; ++i) body[i] = static_cast<char>(seed + i * 7);
        __tick = in.u8();
        const int32_t before = seconds();
        const int r = LogMessage(level, n ? body.data() : nullptr, n);
        const int32_t after = seconds();
        const uint32_t low = level & 0xFF;
        if (low >= kLevels) {
          if (r != 0) std::abort();
        } else if (n > kMaxBody) {
          if (r != 0) std::abort();
          modelAppend(0, kTooBig, sizeof kTooBig, before, after);
        } else {
          if (r != 1) std::abort();
          modelAppend(low, body.data(), n, before, after);
        }
        break;
      }
      case 1: {  // read
        const uint32_t level = op & 0x80 ? in.u32() : in.u8() % 5;
        const uint32_t low = level & 0xFF;
        const uint32_t count = low < kLevels ? model[low].count : 0;
        uint32_t id = in.u16();
        if (op & 0x40) id = count - 1 - (id % 900);  // near the newest, and past it
        uint32_t max = in.u16();
        if (op & 0x20) max %= 40;
        char* buf = max ? static_cast<char*>(std::malloc(max)) : nullptr;
        uint32_t tick = 0xDEAD, sec = 0xDEAD, nsec = 0xDEAD;
        const uint32_t r = GetLogMessage(level, id, buf, max, &tick, &sec, &nsec);
        const Record* want = low < kLevels ? modelFind(low, id) : nullptr;
        if (!want) {
          if (r != 0 || tick != 0xDEAD || sec != 0xDEAD || nsec != 0xDEAD) std::abort();
        } else {
          if (r != want->body.size()) std::abort();
          const uint32_t copied = max < r ? max : r;
          if (copied && std::memcmp(buf, want->body.data(), copied) != 0) std::abort();
          if (tick != want->tick || nsec % 1000000 != 0 || nsec >= 1000000000) std::abort();
          if (static_cast<int32_t>(sec) < want->secLow || static_cast<int32_t>(sec) > want->secHigh)
            std::abort();
        }
        std::free(buf);
        break;
      }
      case 2: {  // counts
        const uint32_t level = in.u32();
        const uint32_t low = level & 0xFF;
        if (GetLogCount(level) != (low < kLevels ? model[low].count : 0)) std::abort();
        break;
      }
      default:
        if (op == 3) {  // a reset now and then
          ResetLogCount();
          for (Level& m : model) m = Level{};
        }
        break;
    }
  }
  return 0;
}
