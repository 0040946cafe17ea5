// Fuzz target: arbitrary PLC_ID texts through the program-hash computation, compared with the
// C library's own "%02X" scan of each pair; then a save and the start-up check of that save,
// which must accept the file it just wrote and restore its values. Any difference, bad access
// (address sanitizer) or undefined behaviour is a finding. Single-threaded.
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/plc_main.h"
#include "runtime/retain_testing.h"
#include "runtime/retain.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

// The hash byte of one pair as the C library scans it: the pair alone, so that the scan can
// neither skip into the next pair nor read past the text.
uint8_t referenceByte(char hi, char lo) {
  const char pair[3] = {hi, lo, '\0'};
  unsigned value = 0;
  std::sscanf(pair, "%02X", &value);
  return static_cast<uint8_t>(value);
}

IEC_TIME fakeNow = {1000, 0};
void readFakeClock(IEC_TIME* now) { *now = fakeNow; }
int noStop() { return 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/orvante-plc-id-fuzz-XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) std::abort();
  retain::setTimeSource(readFakeClock, noStop);
  // The bytes of the files are under test, not their durability: no syncs, which would
  // cost milliseconds per input.
  retain::testing::leaveOutSyncs(retain::testing::kEverySync);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text up to the first NUL, as a host's C string would end.
  std::string id(reinterpret_cast<const char*>(data), size);
  id = id.substr(0, id.find('\0'));
  std::vector<char> text(id.begin(), id.end());
  text.push_back('\0');  // exactly the text and its terminator: a read past it is a finding
  PLC_ID = text.data();

  const uint32_t area = 1 + (size % 40);
  retain::initRetainInfo(area);
  const uint32_t n = static_cast<uint32_t>(id.size() / 2);
  if (retain_info.hash_length != n || retain_info.values_offset != n + 8) std::abort();
  for (uint32_t i = 0; i < n; ++i)
    if (retain_info.hash_bytes[i] != referenceByte(id[2 * i], id[2 * i + 1])) std::abort();
  std::vector<uint8_t> header(8);
  for (int i = 0; i < 4; ++i) header[i] = static_cast<uint8_t>(area >> (8 * i));
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  header.insert(header.end(), retain_info.hash_bytes, retain_info.hash_bytes + n);
  if (retain_info.header_crc32 != crc32(0L, header.data(), static_cast<uInt>(header.size())))
    std::abort();

  // A save of `area` values under this hash, then the start-up check of the same start.
  std::remove(rb_file);
  std::remove(rb_file_bckp);
  fakeNow.tv_sec += 2;
  InValidateRetainBuffer();
  if (!retain_buffer) std::abort();
  std::vector<uint8_t> values(area);
  for (uint32_t i = 0; i < area; ++i) values[i] = static_cast<uint8_t>(i * 37 + size);
  for (uint32_t i = 0; i < area; ++i) Retain(i, 1, &values[i]);
  ValidateRetainBuffer();
  if (CheckRetainBuffer() != 1 || !retain_buffer) std::abort();
  std::vector<uint8_t> restored(area, 0);
  for (uint32_t i = 0; i < area; ++i) Remind(i, 1, &restored[i]);
  std::fclose(retain_buffer);
  retain_buffer = nullptr;
  if (restored != values) std::abort();

  CleanupRetain();
  PLC_ID = nullptr;
  return 0;
}
