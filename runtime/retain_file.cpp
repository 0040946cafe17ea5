// The retain file and its integrity: CRC-32, the program hash from PLC_ID, the record
// retain_info, and the start-up tests that decide whether a file may be restored (the file
// that passes is made durable before the runtime trusts it).
// Threads: the controlling thread during start-up and shutdown only (the cycle is not running).
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

#include "orvante/retain_files.h"
#include "runtime/cycle_code.h"
#include "runtime/plc_main.h"
#include "runtime/retain.h"
#include "runtime/retain_state.h"

retain_info_t retain_info = {0, 0, nullptr, 8, 0};
FILE* retain_buffer = nullptr;
uint32_t retain_crc = 0;
const char rb_file[] = ORVANTE_RETAIN_FILE;
const char rb_file_bckp[] = ORVANTE_RETAIN_BACKUP_FILE;

namespace {

constexpr uint32_t kCrcResidue = 0x2144DF1Cu;

// The table of the reflected polynomial 0xEDB88320 for `kBits` bits a step: entry n is the
// register after kBits steps from n.
template <unsigned kBits>
constexpr std::array<uint32_t, (1u << kBits)> makeCrcTable() {
  std::array<uint32_t, (1u << kBits)> table{};
  for (uint32_t n = 0; n < table.size(); ++n) {
    uint32_t c = n;
    for (unsigned k = 0; k < kBits; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

// The standard byte table.
constexpr std::array<uint32_t, 256> crc32_table = makeCrcTable<8>();
static_assert(crc32_table[1] == 0x77073096u && crc32_table[255] == 0x2D02EF8Du);

// The same polynomial four bits a step. Its 64 bytes fill one cache line, against the sixteen
// lines of the byte table.
alignas(64) constexpr std::array<uint32_t, 16> crc32_nibble_table = makeCrcTable<4>();
// A byte whose low four bits are 0 leaves the register's low bits alone for four steps, so
// the byte table's entry for n << 4 is the nibble table's for n.
constexpr bool nibbleTableAgrees() {
  for (uint32_t n = 0; n < 16; ++n)
    if (crc32_nibble_table[n] != crc32_table[n << 4]) return false;
  return true;
}
static_assert(nibbleTableAgrees());

bool isScanSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void putLe32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Residue test that also tells how many bytes it read. Reads in blocks into a fixed buffer:
// the same bytes in the same order as a byte-at-a-time read, at a fraction of the calls.
int residueTest(FILE* file, uint64_t* length) {
  uint8_t block[4096];
  uint32_t crc = 0;
  uint64_t total = 0;
  for (;;) {
    size_t got = std::fread(block, 1, sizeof block, file);
    crc = GenerateCRC32Sum(block, static_cast<uint32_t>(got), crc);
    total += got;
    if (got < sizeof block) break;
  }
  // A read error before the end ends the test as failed.
  if (std::ferror(file)) return 0;
  *length = total;
  return crc == kCrcResidue ? 1 : 0;
}

}  // namespace

namespace retain {

bool current_known_complete = false;
uint32_t restore_limit = 0;

uint8_t scanHexPair(char hi, char lo) {
  // A "%02X" conversion skips leading white space (not counted in the width), then takes an
  // optional sign and hexadecimal digits, two characters at most. Confined to the pair, so a
  // scan never reaches into the next pair or past the text.
  const char pair[2] = {hi, lo};
  const char* rest = pair;
  unsigned n = 2;
  if (isScanSpace(rest[0])) {
    ++rest;
    --n;
  }
  bool negative = false;
  if (n > 0 && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    ++rest;
    --n;
  }
  unsigned value = 0;
  unsigned digits = 0;
  while (digits < n && hexValue(rest[digits]) >= 0) {
    value = value * 16 + static_cast<unsigned>(hexValue(rest[digits]));
    ++digits;
  }
  if (digits == 0) return 0;
  // A negative number converts as its unsigned two's complement.
  return static_cast<uint8_t>(negative ? 0u - value : value);
}

void initRetainInfo(uint32_t area_size) {
  // A second start without a shutdown in between must not leak the previous hash.
  std::free(retain_info.hash_bytes);
  retain_info.hash_bytes = nullptr;
  retain_info.area_size = area_size;

  const char* id = PLC_ID;
  size_t id_length = id ? std::strlen(id) : 0;
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(id_length / 2, UINT32_MAX - 16));
  // Never a null array, even for an empty hash.
  auto* bytes = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (!bytes) {
    // Out of memory for the hash: run with an empty one rather than fail the start.
    n = 0;
  } else {
    for (uint32_t i = 0; i < n; ++i) bytes[i] = scanHexPair(id[2 * i], id[2 * i + 1]);
  }
  retain_info.hash_bytes = bytes;
  retain_info.hash_length = n;
  retain_info.values_offset = n + 8;

  uint8_t header[8];
  putLe32(header, area_size);
  putLe32(header + 4, n);
  uint32_t crc = GenerateCRC32Sum(header, 8, 0);
  retain_info.header_crc32 = GenerateCRC32Sum(bytes, n, crc);

  forgetSaveReports();
  // A file of this start: header, values, checksum. Nothing retained, nothing saved. A file
  // longer than a 32-bit length (an area near 4 GiB) could never be saved whole, so no images
  // are allocated for it: its saves are skipped, as when memory is short.
  const uint64_t file_size = uint64_t{n} + 12 + area_size;
  if (area_size != 0 && file_size <= UINT32_MAX) {
    prepareSaveImages(static_cast<uint32_t>(file_size));
  } else {
    releaseSaveImages();
  }
}

}  // namespace retain

uint32_t GenerateCRC32Sum(const void* data, uint32_t len, uint32_t seed) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t reg = ~seed;
  for (uint32_t i = 0; i < len; ++i) reg = (reg >> 8) ^ crc32_table[(reg ^ p[i]) & 0xFFu];
  return ~reg;
}

namespace retain {

ORVANTE_CYCLE_CODE uint32_t continueCrc32(const void* data, uint32_t len, uint32_t seed) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t reg = ~seed;
  for (uint32_t i = 0; i < len; ++i) {
    reg ^= p[i];
    reg = (reg >> 4) ^ crc32_nibble_table[reg & 0xFu];
    reg = (reg >> 4) ^ crc32_nibble_table[reg & 0xFu];
  }
  return ~reg;
}

}  // namespace retain

void InitRetain(void) { retain::initRetainInfo(GetRetainSize()); }

void CleanupRetain(void) {
  retain::stopSaveWriter();
  retain::releaseSaveImages();
  std::free(retain_info.hash_bytes);
  retain_info.hash_bytes = nullptr;
}

int CheckFileCRC(FILE* file) {
  uint64_t length = 0;
  return residueTest(file, &length);
}

int CheckFilehash(void) {
  FILE* f = retain_buffer;
  if (!f) return 0;
  std::rewind(f);
  if (std::fseek(f, 4, SEEK_SET) != 0) return 0;
  uint8_t raw[4];
  if (std::fread(raw, 1, 4, f) != 4) return 0;
  uint32_t length = uint32_t{raw[0]} | uint32_t{raw[1]} << 8 | uint32_t{raw[2]} << 16 |
                    uint32_t{raw[3]} << 24;
  // Compared before anything is read by it: a length from the file never sizes a read.
  if (length != retain_info.hash_length) return 0;
  for (uint32_t i = 0; i < length; ++i) {
    int c = std::fgetc(f);
    if (c == EOF || static_cast<uint8_t>(c) != retain_info.hash_bytes[i]) return 0;
  }
  return 1;
}

int CheckRetainFile(const char* path) {
  // Anything but a regular file is an invalid file, found so without waiting (a FIFO).
  int error = 0;
  retain_buffer = platform::openRegularForReading(path, &error);
  if (!retain_buffer) return 0;
  retain::useStaticBuffer(retain_buffer);
  uint64_t length = 0;
  if (residueTest(retain_buffer, &length) && CheckFilehash()) {
    // Restore only what the file really holds: values of its recorded area that lie before
    // its checksum. Anything beyond keeps its initial value.
    uint8_t raw[4] = {0, 0, 0, 0};
    std::rewind(retain_buffer);
    if (std::fread(raw, 1, 4, retain_buffer) == 4) {
      uint64_t recorded = uint32_t{raw[0]} | uint32_t{raw[1]} << 8 | uint32_t{raw[2]} << 16 |
                          uint32_t{raw[3]} << 24;
      uint64_t before_crc = length - 4;  // length >= 8 + N since the hash test passed
      uint64_t stored = before_crc > retain_info.values_offset ? before_crc - retain_info.values_offset : 0;
      retain::restore_limit = static_cast<uint32_t>(std::min(recorded, stored));
      return 1;
    }
  }
  std::fclose(retain_buffer);
  retain_buffer = nullptr;
  return 0;
}

int CheckRetainBuffer(void) {
  retain_buffer = nullptr;
  retain::current_known_complete = false;
  retain::restore_limit = 0;
  if (retain_info.area_size == 0) return 1;
  if (CheckRetainFile(rb_file)) {
    retain::current_known_complete = true;
    retain::makeRestoredFileDurable(retain_buffer);
    return 1;
  }
  if (CheckRetainFile(rb_file_bckp)) {
    retain::makeRestoredFileDurable(retain_buffer);
    return 1;
  }
  return 0;
}
