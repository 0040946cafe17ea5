// STRING values: the whole-record copy, building a STRING from text, and a NUL-terminated view
// for consumers that need C text. Plain functions on plain records; safe on any thread for
// records it owns (cells shared across threads go through iec::load/store in value_cell.h).
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "iec/iec_types.h"

namespace iec {

// A STRING's value occupies all 127 bytes: assignment copies len and the full 126-byte body,
// bytes past len included.
inline void copyString(IEC_STRING& dst, const IEC_STRING& src) {
  std::memcpy(&dst, &src, sizeof(IEC_STRING));
}

// The number of text bytes that lie inside the record. len is a byte that a forced or restored
// value can set above 126; readers never follow it past the body.
constexpr std::size_t stringLength(const IEC_STRING& s) {
  return s.len <= STRING_CAPACITY ? s.len : STRING_CAPACITY;
}

constexpr std::string_view stringText(const IEC_STRING& s) {
  return std::string_view(s.body, stringLength(s));
}

// The STRING holding text, cut at 126 bytes; the body past the text is zero (so the empty
// STRING is len 0 with an all-zero body).
inline IEC_STRING makeString(std::string_view text) {
  IEC_STRING s{};
  std::size_t n = text.size() < STRING_CAPACITY ? text.size() : STRING_CAPACITY;
  s.len = static_cast<uint8_t>(n);
  if (n != 0) std::memcpy(s.body, text.data(), n);
  return s;
}

// A STRING's text with a terminator. A full 126-character STRING has no room for a NUL inside
// its record, so the terminated copy goes to a caller-owned buffer of 127 bytes; the record is
// never written.
using CStringBuffer = char[STRING_CAPACITY + 1];
inline const char* toCString(const IEC_STRING& s, CStringBuffer& out) {
  std::size_t n = stringLength(s);
  std::memcpy(out, s.body, n);
  out[n] = '\0';
  return out;
}

}  // namespace iec
