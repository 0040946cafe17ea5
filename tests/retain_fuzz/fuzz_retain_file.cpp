// Fuzz target: arbitrary bytes as the retain files, through the start-up check and the restore
// pass. Each outcome is compared with a reference decision computed independently (zlib's
// crc32 for the residue, a plain byte comparison for the hash); any difference, any read past
// the input (address sanitizer) or any crash is a finding. Single-threaded.
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "debugger/plc_debugger.h"
#include "runtime/plc_main.h"
#include "runtime/retain_testing.h"
#include "runtime/retain.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A table of the kind the program has (one-byte edge memories) with two wider values among
// them, so that restores of partial areas are exercised at every alignment.
constexpr int kBools = 26;
iec::PlainCell<BOOL> bools[kBools];
iec::PlainCell<TIME> time_value;
iec::PlainCell<STRING> string_value;
dbgvardsc_entry table[kBools + 3];
uint32_t sizes[kBools + 3];
constexpr uint8_t kInitial = 0xA5;

void resetTable() {
  int t = 0;
  for (int i = 0; i < kBools; ++i) {
    if (i == 3) {
      table[t] = {&time_value, TIME_CODE};
      sizes[t++] = 8;
    }
    if (i == 17) {
      table[t] = {&string_value, STRING_CODE};
      sizes[t++] = 127;
    }
    table[t] = {&bools[i], BOOL_CODE};
    sizes[t++] = 1;
  }
  table[t] = {nullptr, UNKNOWN_CODE};
  sizes[t++] = 0;
  for (auto& b : bools) b = {kInitial, RETAIN_FLAG};
  std::memset(&time_value.value, kInitial, sizeof time_value.value);
  time_value.flags = RETAIN_FLAG;
  std::memset(&string_value.value, kInitial, sizeof string_value.value);
  string_value.flags = RETAIN_FLAG;
}

const uint8_t* valueAddress(int t) { return static_cast<const uint8_t*>(table[t].cell); }

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The reference: does the file pass, and how many value bytes may be restored from it.
bool referenceAccepts(const Bytes& f, const Bytes& hash, uint64_t* limit) {
  uLong crc = crc32(0L, f.data(), static_cast<uInt>(f.size()));
  if (crc != 0x2144DF1Cul) return false;
  if (f.size() < 8 || le32(&f[4]) != hash.size() || f.size() < 8 + hash.size()) return false;
  if (!std::equal(hash.begin(), hash.end(), f.begin() + 8)) return false;
  uint64_t before_crc = f.size() - 4;
  uint64_t stored = before_crc > 8 + hash.size() ? before_crc - 8 - hash.size() : 0;
  *limit = std::min<uint64_t>(le32(&f[0]), stored);
  return true;
}

void writeOrRemove(const char* name, const Bytes* content) {
  std::remove(name);
  if (!content) return;
  FILE* f = std::fopen(name, "wb");
  if (!content->empty()) std::fwrite(content->data(), 1, content->size(), f);
  std::fclose(f);
}

Bytes sealedGoodFile(const Bytes& hash, uint32_t area) {
  Bytes b(8, 0);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(area >> (8 * i));
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(hash.size() >> (8 * i));
  b.insert(b.end(), hash.begin(), hash.end());
  for (uint32_t i = 0; i < area; ++i) b.push_back(static_cast<uint8_t>(i & 1));
  uint32_t crc = static_cast<uint32_t>(crc32(0L, b.data(), static_cast<uInt>(b.size())));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  return b;
}

char id_dead[] = "DEADBEEF";
char id_odd[] = "A1B2C";
char id_empty[] = "";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/orvante-retain-fuzz-XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) std::abort();
  // The bytes of the files are under test, not their durability: no syncs, which would
  // cost milliseconds per input.
  retain::testing::leaveOutSyncs(retain::testing::kEverySync);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  Bytes rest(data + 1, data + size);

  char* ids[] = {nullptr, id_empty, id_dead, id_odd};
  PLC_ID = ids[(mode >> 2) & 3];
  resetTable();
  retain_size = 0;
  debugger::forEachEntry(table, kBools + 3, GetRetainSizeIterator);
  retain::initRetainInfo(retain_size);
  Bytes hash(retain_info.hash_bytes, retain_info.hash_bytes + retain_info.hash_length);

  // Which files the input becomes.
  Bytes current, backup;
  const Bytes* cur = nullptr;
  const Bytes* bak = nullptr;
  Bytes good = sealedGoodFile(hash, retain_size);
  switch (mode & 3) {
    case 0: current = rest; cur = &current; break;
    case 1: backup = rest; bak = &backup; break;
    case 2:
      current.assign(rest.begin(), rest.begin() + rest.size() / 2);
      backup.assign(rest.begin() + rest.size() / 2, rest.end());
      cur = &current;
      bak = &backup;
      break;
    default: current = rest; cur = &current; bak = &good; break;
  }
  writeOrRemove(rb_file, cur);
  writeOrRemove(rb_file_bckp, bak);

  uint64_t limit = 0;
  const Bytes* expected_file = nullptr;
  if (cur && referenceAccepts(*cur, hash, &limit)) expected_file = cur;
  else if (bak && referenceAccepts(*bak, hash, &limit)) expected_file = bak;

  retain_offset = 0;
  int decision = CheckRetainBuffer();
  if (decision != (expected_file ? 1 : 0)) std::abort();
  if (decision) {
    debugger::forEachEntry(table, kBools + 3, RemindIterator);
    std::fclose(retain_buffer);
    retain_buffer = nullptr;
  }
  retain_offset = 0;

  // Every value is either restored whole from inside the file's area or left as it was.
  uint64_t offset = 0;
  for (int t = 0; t < kBools + 2; ++t) {
    const uint8_t* v = valueAddress(t);
    bool restored = expected_file && offset + sizes[t] <= limit;
    for (uint32_t k = 0; k < sizes[t]; ++k) {
      uint8_t want = restored ? (*expected_file)[8 + hash.size() + offset + k] : kInitial;
      if (v[k] != want) std::abort();
    }
    offset += sizes[t];
  }
  CleanupRetain();
  return 0;
}
