// The save and restore cycle of the retained values: save timing, opening a save (its memory
// image, written in place: no stdio call on the cycle), writing values, closing with the CRC-32
// and handing the image to the writer, and the restore at start-up.
// Threads: saves on the cycle thread inside the publishing step (no file is touched there);
// the restore on the controlling thread before the cycle thread exists. Neither takes a lock.
#include <algorithm>
#include <cstring>

#include "debugger/plc_debugger.h"

#include "orvante/retain_files.h"

#include "iec/value_cell.h"
#include "runtime/cycle_code.h"
#include "runtime/log_rings.h"
#include "runtime/plc_main.h"
#include "runtime/retain.h"
#include "runtime/retain_state.h"

namespace {

// Time of the last save; 0 at load, so the first publishing step saves. Cycle thread only
// (and tests, while no cycle runs).
IEC_TIME last_save = {0, 0};

retain::NowFn now_source = PLC_GetTime;
retain::StopRequestFn stop_source = ForceSaveRetainReq;

alignas(16) char stream_buffer[BUFSIZ];

// False once a seek or write of the open save has failed: such an image is not complete even
// if its checksum could be appended. Cycle thread only.
bool save_ok = false;
// The open save is the stop's. Cycle thread only.
bool save_at_stop = false;

// Position of the open save after its last write, and the end of what it has written. The
// passes write at increasing offsets without gaps, so a seek is issued only when a value does
// not start there.
uint64_t write_position = 0;
uint64_t save_end = 0;

void putLe32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr char kDefaultsWarning[] = ORVANTE_RETAIN_DEFAULTS_WARNING;
static_assert(sizeof kDefaultsWarning == 38, "the warning is logged with its terminating zero");

// Values are copied out of their cells before they are checksummed and written: a host may
// force a cell during the pass, and the checksum must cover exactly the bytes written.
constexpr uint32_t kCopyChunk = 128;

}  // namespace

namespace retain {

void useStaticBuffer(FILE* file) { std::setvbuf(file, stream_buffer, _IOFBF, sizeof stream_buffer); }

void setTimeSource(NowFn now, StopRequestFn stop_request) {
  now_source = now ? now : PLC_GetTime;
  stop_source = stop_request ? stop_request : ForceSaveRetainReq;
}

void resetLastSave() { last_save = {0, 0}; }

bool currentFileKnownComplete() { return current_known_complete; }

void restoreRetainedValues() {
  chooseSyncing();
  InitRetain();
  if (CheckRetainBuffer()) {
    retain_offset = 0;
    __for_each_variable_do(RemindIterator);
    if (retain_buffer) {
      std::fclose(retain_buffer);
      retain_buffer = nullptr;
    }
  } else {
    LogMessage(LOG_WARNING, kDefaultsWarning, sizeof kDefaultsWarning);
  }
  retain_offset = 0;
}

}  // namespace retain

int RetainSaveNeeded(void) {
  if (retain_info.area_size == 0) return 0;
  IEC_TIME now = {0, 0};
  now_source(&now);
  double elapsed = static_cast<double>(now.tv_sec - last_save.tv_sec) +
                   static_cast<double>(now.tv_nsec - last_save.tv_nsec) * 1e-9;
  if (elapsed > 1.0 || stop_source() != 0) {
    last_save = now;
    return 1;
  }
  return 0;
}

ORVANTE_CYCLE_CODE void InValidateRetainBuffer(void) {
  // At most one save is open; a save still open is closed by its own publishing step.
  if (retain_buffer) return;
  if (!RetainSaveNeeded()) return;
  // The save is written into the memory image; whether the current file becomes the backup
  // is the store's decision, when it writes the image to disk (runtime/retain_store.cpp).
  FILE* image = retain::saveImageStream();
  if (!image) return;
  save_at_stop = stop_source() != 0;
  retain_crc = retain_info.header_crc32;
  uint8_t header[8];
  putLe32(header, retain_info.area_size);
  putLe32(header + 4, retain_info.hash_length);
  write_position = uint64_t{8} + retain_info.hash_length;
  save_end = write_position;
  // Written in place into the bytes behind the image's stream, as every value of the save is
  // (see Retain): no stdio call on the cycle, whose cold code cost a save cycle about 10 us.
  save_ok = write_position <= retain::saveImageCapacity();
  if (save_ok) {
    uint8_t* bytes = retain::saveImageBytes();
    std::memcpy(bytes, header, sizeof header);
    if (retain_info.hash_length != 0) std::memcpy(bytes + sizeof header, retain_info.hash_bytes, retain_info.hash_length);
  }
  retain_buffer = image;
}

ORVANTE_CYCLE_CODE void Retain(uint32_t offset, uint32_t count, void* value) {
  if (!retain_buffer) return;
  const uint64_t position = uint64_t{retain_info.values_offset} + offset;
  const auto* src = static_cast<const uint8_t*>(value);
  if (retain_buffer == retain::saveImageStream()) {
    // The save's image: the value is copied into it in place, with no stdio call on the
    // cycle, and the checksum continued over the bytes as they landed there.
    if (position + count > retain::saveImageCapacity()) {
      save_ok = false;
      return;
    }
    uint8_t* dst = retain::saveImageBytes() + position;
    iec::atomicCopy(dst, src, count);
    retain_crc = retain::continueCrc32(dst, count, retain_crc);
    write_position = position + count;
    save_end = std::max(save_end, write_position);
    return;
  }
  if (position != write_position) {
    if (std::fseek(retain_buffer, static_cast<long>(position), SEEK_SET) != 0) {
      save_ok = false;
      return;
    }
  }
  write_position = position + count;
  save_end = std::max(save_end, write_position);
  uint8_t copy[kCopyChunk];
  for (uint32_t done = 0; done < count;) {
    uint32_t n = std::min(count - done, kCopyChunk);
    iec::atomicCopy(copy, src + done, n);
    retain_crc = retain::continueCrc32(copy, n, retain_crc);
    if (std::fwrite(copy, 1, n, retain_buffer) != n) save_ok = false;
    done += n;
  }
}

ORVANTE_CYCLE_CODE void ValidateRetainBuffer(void) {
  FILE* f = retain_buffer;
  if (!f) return;
  if (f == retain::saveImageStream()) {
    // The image's own stream: the checksum goes in place after the furthest byte written, and
    // an image that could not be written whole is dropped (the files stay as they are).
    retain_buffer = nullptr;
    const uint64_t length = save_end + 4;
    if (!save_ok || length > retain::saveImageCapacity()) return;
    putLe32(retain::saveImageBytes() + save_end, retain_crc);
    retain::handOffSaveImage(static_cast<uint32_t>(length), save_at_stop);
    return;
  }
  // A stream put in place by a test or a benchmark: written through and closed as the save's
  // own file.
  uint8_t crc[4];
  putLe32(crc, retain_crc);
  // The checksum follows the furthest byte written, where the file ends.
  std::fseek(f, static_cast<long>(save_end), SEEK_SET);
  std::fwrite(crc, 1, sizeof crc, f);
  retain_buffer = nullptr;
  std::fclose(f);
}

void Remind(uint32_t offset, uint32_t count, void* value) {
  if (!retain_buffer) return;
  // Only values that the file holds wholly are restored; the rest keep their initial values.
  if (uint64_t{offset} + count > retain::restore_limit) return;
  if (std::fseek(retain_buffer, static_cast<long>(uint64_t{retain_info.values_offset} + offset),
                 SEEK_SET) != 0)
    return;
  auto* dst = static_cast<uint8_t*>(value);
  uint8_t copy[kCopyChunk];
  for (uint32_t done = 0; done < count;) {
    uint32_t n = std::min(count - done, kCopyChunk);
    if (std::fread(copy, 1, n, retain_buffer) != n) return;
    iec::atomicCopy(dst + done, copy, n);
    done += n;
  }
}
