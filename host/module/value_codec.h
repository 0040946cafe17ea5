// Values of IEC elementary types as the host handles them: the byte form the module stores,
// traces and accepts as forced value, the text a person types, and the text the host prints.
// Pure functions on plain values; any host thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/module/civil_time.h"

namespace host {

enum class IecType : uint8_t {
  BOOL, SINT, USINT, BYTE, INT, UINT, WORD, DINT, UDINT, DWORD,
  REAL, LINT, ULINT, LWORD, LREAL, TIME, DATE, TOD, DT, STRING,
};

std::string_view typeName(IecType type);
// The IEC name (case-insensitive) of one of the twenty types.
std::optional<IecType> typeFromName(std::string_view name);

// Bytes of a stored value: what forcing copies (127 for a STRING, length byte and body).
std::size_t storedSize(IecType type);

constexpr std::size_t kMaxValueSize = 127;
constexpr std::size_t kStringCapacity = 126;

// One value in the module's in-memory form, little-endian. Bytes past storedSize are zero, so
// two values of one type compare by their whole array.
struct Value {
  std::array<uint8_t, kMaxValueSize> bytes{};
  friend bool operator==(const Value&, const Value&) = default;
};

// Seconds and nanoseconds as the module stores TIME, DATE, TOD and DT. A negative duration
// carries the sign in both fields (tv_nsec <= 0 when tv_sec < 0).
struct TimeValue {
  int32_t seconds = 0;
  int32_t nanoseconds = 0;
};

// A parse result: the value, or a message that says what is wrong with the text.
struct ParsedValue {
  std::optional<Value> value;
  std::string error;
};

// Parses `text` as a value of `type`: BOOL (TRUE/FALSE/1/0), integers in decimal or with a
// base prefix (16#FF, 2#1010, 8#17) checked against the type's range, REAL/LREAL, TIME literals
// (T#1500ms, T#1m30s, TIME#-2.5s, or the same without prefix), TOD#08:30:00, D#2024-05-01,
// DT#2024-05-01-08:30:00 and STRING ('quoted' with $ escapes, or bare text). An optional
// `TYPE#` prefix naming this type is accepted for every type.
ParsedValue parseValue(IecType type, std::string_view text);

// A duration such as "1500ms", "T#1m30s", "24h", "1d2h" or "90" (plain seconds) in
// milliseconds; nullopt when the text is not a non-negative duration of whole milliseconds.
std::optional<int64_t> parseDurationMs(std::string_view text);

// A time of day "HH:MM:SS" (or "HH:MM") in seconds since midnight.
std::optional<int32_t> parseTimeOfDay(std::string_view text);

// The text the host prints for a value: TRUE/FALSE, decimal integers, T#1m30s500ms,
// TOD#08:30:00.5, D#2024-05-01, DT#2024-05-01-08:30:00, 'text'.
std::string formatValue(IecType type, const Value& value);
// The plain number for a chart or a dump: BOOL 0/1, integers, REAL; TIME and the dates as
// seconds; a STRING gives its length.
double numericValue(IecType type, const Value& value);

TimeValue timeOf(const Value& value);
Value valueOfTime(TimeValue t);
Value valueOfInteger(IecType type, int64_t v);  // two's complement cut to the type's size
int64_t integerOf(IecType type, const Value& value);  // sign-extended for signed types
bool isInteger(IecType type);
bool isTimeLike(IecType type);  // TIME, DATE, TOD, DT

}  // namespace host
