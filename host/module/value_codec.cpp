// Parsing and printing of IEC values for the host (see value_codec.h). Pure functions, so any
// host thread may call them.
#include "host/module/value_codec.h"
#include "host/module/text_fields.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace host {
namespace {

// Converts IEC values between text and the raw bytes of a Value. Parsing trims the text, drops an
// optional type prefix and hands the rest to a parser for that kind of type, which returns either
// a value or an error message; formatting picks its text by type in the same way. Integers pass
// through one pair of byte packing functions, and the four time types share a pair of seconds and
// nanoseconds. The order of these names must match the IecType enumerators, because the enum value
// is the index here and a found index is cast back to the enum.
constexpr std::string_view kTypeNames[] = {
    "BOOL", "SINT", "USINT", "BYTE", "INT",  "UINT",  "WORD", "DINT", "UDINT", "DWORD",
    "REAL", "LINT", "ULINT", "LWORD", "LREAL", "TIME", "DATE", "TOD",  "DT",    "STRING"};

constexpr int64_t kNsPerSec = 1'000'000'000;
constexpr int64_t kNsPerMs = 1'000'000;

// The length test comes first so that b[i] stays in bounds. The casts are needed because toupper
// is undefined for negative char values.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Removes one leading "PREFIX#" of the given spellings; true when one was there.
bool stripPrefix(std::string_view& text, std::initializer_list<std::string_view> prefixes) {
  // The '#' must follow the spelling directly, so the order of the list does not matter: "T" does
  // not match "TIME#1s". One prefix at most is removed, so "INT#16#FF" keeps its base as "16#FF".
  // Without a match the text is unchanged.
  for (std::string_view p : prefixes) {
    if (startsWithIgnoreCase(text, p) && text.size() > p.size() && text[p.size()] == '#') {
      text.remove_prefix(p.size() + 1);
      return true;
    }
  }
  return false;
}

ParsedValue fail(std::string message) { return ParsedValue{std::nullopt, std::move(message)}; }

ParsedValue ok(const Value& v) { return ParsedValue{v, {}}; }

// The two bounds differ in signedness so that both the minimum of LINT and the maximum of ULINT
// fit.
struct IntRange {
  int64_t min;
  uint64_t max;
};

IntRange rangeOf(IecType type) {
  switch (type) {
    case IecType::SINT: return {INT8_MIN, INT8_MAX};
    case IecType::INT: return {INT16_MIN, INT16_MAX};
    case IecType::DINT: return {INT32_MIN, INT32_MAX};
    case IecType::LINT: return {INT64_MIN, INT64_MAX};
    case IecType::USINT: case IecType::BYTE: return {0, UINT8_MAX};
    case IecType::UINT: case IecType::WORD: return {0, UINT16_MAX};
    case IecType::UDINT: case IecType::DWORD: return {0, UINT32_MAX};
    default: return {0, UINT64_MAX};  // ULINT, LWORD
  }
}

// Digits with IEC underscores between them, in the given base, into a magnitude.
std::optional<uint64_t> parseMagnitude(std::string_view digits, int base, bool* overflow) {
  *overflow = false;
  // Refusing an underscore at the front also makes the look back at digits[i - 1] below valid for
  // each underscore found. "1_000" becomes 1000, while "1__000" and "_1" are refused.
  if (digits.empty() || digits.front() == '_' || digits.back() == '_') return std::nullopt;
  std::string clean;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] == '_') {
      if (digits[i - 1] == '_') return std::nullopt;
      continue;
    }
    clean.push_back(digits[i]);
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v, base);
  // This test comes before the overflow flag is set because from_chars consumes all matching
  // digits even when the number is too large. So "12x" is malformed, while twenty nines are well
  // formed but overflow. A second sign, as in "--5", fails here too, since an unsigned parse
  // accepts none.
  if (end != clean.data() + clean.size()) return std::nullopt;
  *overflow = ec == std::errc::result_out_of_range;
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// Reads an optional sign, then an optional base, then the magnitude, and checks the range last.
// Based numbers are magnitudes and not bit patterns: 16#FFFF is 65535 and out of range for INT,
// not -1. The sign goes before the base, as in "-16#7F".
ParsedValue parseInteger(IecType type, std::string_view text) {
  const IntRange range = rangeOf(type);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    std::string_view b = text.substr(0, hash);
    if (b == "16") base = 16;
    else if (b == "8") base = 8;
    else if (b == "2") base = 2;
    else if (b == "10") base = 10;
    else return fail("unknown number base '" + std::string(b) + "#' (use 2#, 8#, 10# or 16#)");
    text.remove_prefix(hash + 1);
  }
  bool overflow = false;
  std::optional<uint64_t> magnitude = parseMagnitude(text, base, &overflow);
  const std::string rangeText = "[" + std::to_string(range.min) + ", " + std::to_string(range.max) + "]";
  if (!magnitude) {
    // A well-formed number too long for 64 bits is a range error, not a typo.
    if (overflow) return fail("out of range for " + std::string(typeName(type)) + " " + rangeText);
    return fail("not a whole number");
  }
  if (negative) {
    // For SINT this gives -(-128 + 1) + 1 = 128. For unsigned types the sum wraps round to 0, so
    // "-0" is the one negative spelling they accept.
    const uint64_t limit = static_cast<uint64_t>(-(range.min + 1)) + 1;  // |min| without overflow
    if (*magnitude > limit || (range.min == 0 && *magnitude != 0))
      return fail("out of range for " + std::string(typeName(type)) + " " + rangeText);
    // The magnitude of the LINT minimum, 2^63, has no positive int64_t, so that case takes the
    // minimum directly instead of negating.
    const int64_t v = *magnitude == limit ? range.min : -static_cast<int64_t>(*magnitude);
    return ok(valueOfInteger(type, v));
  }
  if (*magnitude > range.max)
    return fail("out of range for " + std::string(typeName(type)) + " " + rangeText);
  // A ULINT or LWORD above INT64_MAX turns negative in this cast, but its 64 bits are kept, and
  // valueOfInteger stores only the bits.
  return ok(valueOfInteger(type, static_cast<int64_t>(*magnitude)));
}

ParsedValue parseReal(IecType type, std::string_view text) {
  double v = 0;
  std::string clean(text);
  auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v);
  if (ec == std::errc::result_out_of_range) return fail("out of range for " + std::string(typeName(type)));
  // from_chars also accepts "inf" and "nan", which the finite test refuses. Comparing the end
  // pointer refuses trailing text such as "1.5x".
  if (ec != std::errc() || end != clean.data() + clean.size() || !std::isfinite(v))
    return fail("not a number");
  Value out;
  if (type == IecType::REAL) {
    // Must precede the cast, since converting a double outside float's range is undefined: 1e39
    // stops here. A tiny value such as 1e-60 passes and becomes 0.
    if (std::fabs(v) > std::numeric_limits<float>::max()) return fail("out of range for REAL");
    const float f = static_cast<float>(v);
    std::memcpy(out.bytes.data(), &f, sizeof f);
  } else {
    std::memcpy(out.bytes.data(), &v, sizeof v);
  }
  return ok(out);
}

// "1h30m", "-2.5s", "1500ms": a signed count of nanoseconds; units are required.
std::optional<int64_t> parseDurationNs(std::string_view text, std::string* error) {
  // The error pointer may be null here: parseDurationMs wants no message.
  auto bad = [&](std::string m) -> std::optional<int64_t> {
    if (error) *error = std::move(m);
    return std::nullopt;
  };
  // One sign covers the whole duration and is applied to the sum at the end, so "-1h30m" is -5400
  // s and not -1 h plus 30 min.
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return bad("empty duration");
  struct Unit {
    std::string_view name;
    int64_t ns;
  };
  // Longest spelling first, so "ms" is not read as minutes followed by "s".
  static constexpr Unit kUnits[] = {{"ms", kNsPerMs}, {"us", 1'000}, {"ns", 1}, {"d", 86'400 * kNsPerSec},
                                    {"h", 3'600 * kNsPerSec}, {"m", 60 * kNsPerSec}, {"s", kNsPerSec}};
  // The largest duration a TimeValue can hold: INT32_MAX seconds and 999,999,999 ns. Keeping the
  // total within it makes the narrowing in timeValueOfNs lossless.
  constexpr int64_t kLimit = static_cast<int64_t>(INT32_MAX) * kNsPerSec + (kNsPerSec - 1);
  int64_t total = 0;
  while (!text.empty()) {
    // Separators may stand between the parts, as in "1h_30m".
    if (text.front() == '_') {
      text.remove_prefix(1);
      continue;
    }
    std::size_t n = 0;
    while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n]))) ++n;
    if (n == 0) return bad("expected a number in the duration");
    std::string_view whole = text.substr(0, n);
    text.remove_prefix(n);
    std::string_view fraction;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      std::size_t f = 0;
      while (f < text.size() && std::isdigit(static_cast<unsigned char>(text[f]))) ++f;
      if (f == 0) return bad("expected digits after the decimal point");
      fraction = text.substr(0, f);
      text.remove_prefix(f);
    }
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (startsWithIgnoreCase(text, u.name)) {
        unit = &u;
        break;
      }
    }
    if (!unit) return bad("a duration needs a unit: d, h, m, s, ms, us or ns (as in T#1m30s)");
    text.remove_prefix(unit->name.size());
    uint64_t w = 0;
    auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), w);
    (void)end;
    // Checked by division before the multiplication, which could otherwise overflow. For days the
    // quotient is 24855, so "24856d" is refused.
    if (ec != std::errc() || w > static_cast<uint64_t>(kLimit / unit->ns)) return bad("duration out of range");
    int64_t part = static_cast<int64_t>(w) * unit->ns;
    // The fraction, truncated to whole nanoseconds.
    int64_t scale = unit->ns;
    // Each digit is worth a tenth of the one before. For "2.5s" the scale drops from 1,000,000,000
    // to 100,000,000 and adds 500,000,000 to the 2,000,000,000 already there. Once the scale
    // reaches 0, further digits add nothing.
    for (char c : fraction) {
      scale /= 10;
      part += (c - '0') * scale;
      if (scale == 0) break;
    }
    // Written as a subtraction so that the sum cannot overflow. A fraction may lift the part
    // itself above the limit; the right side is then negative and the test still refuses it.
    if (total > kLimit - part) return bad("duration out of range");
    total += part;
  }
  return negative ? -total : total;
}

// Division truncates toward zero, so both fields of a negative duration carry the sign: -2.5 s
// becomes -2 s and -500,000,000 ns. The caller must keep the seconds within 32 bits.
Value timeValueOfNs(int64_t ns) {
  return valueOfTime(TimeValue{static_cast<int32_t>(ns / kNsPerSec), static_cast<int32_t>(ns % kNsPerSec)});
}

// "HH:MM:SS[.fff]" into nanoseconds since midnight.
std::optional<int64_t> parseClock(std::string_view text, bool secondsOptional) {
  unsigned parts[3] = {0, 0, 0};
  int count = 0;
  while (count < 3) {
    std::size_t n = 0;
    while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n]))) ++n;
    // One or two digits per field, so "8:05:00" is accepted. The limit also keeps the conversion
    // below from overflowing.
    if (n == 0 || n > 2) return std::nullopt;
    std::from_chars(text.data(), text.data() + n, parts[count]);
    text.remove_prefix(n);
    ++count;
    if (text.empty() || text.front() != ':') break;
    text.remove_prefix(1);
  }
  // With optional seconds "08:30" is enough; otherwise all three fields are required.
  if (count < (secondsOptional ? 2 : 3)) return std::nullopt;
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  int64_t ns = (parts[0] * 3600LL + parts[1] * 60LL + parts[2]) * kNsPerSec;
  if (!text.empty()) {
    // A fraction may follow only the seconds, and a lone '.' is refused.
    if (count < 3 || text.front() != '.' || text.size() < 2) return std::nullopt;
    text.remove_prefix(1);
    int64_t scale = kNsPerSec;
    // ".25" adds 2 * 100,000,000 and 5 * 10,000,000 ns. Digits after the ninth add nothing but
    // must still be digits.
    for (char c : text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      scale /= 10;
      ns += (c - '0') * scale;
    }
  }
  return ns;
}

// "YYYY-MM-DD" into a day count since 1970-01-01.
std::optional<int64_t> parseDate(std::string_view text) {
  int y = 0;
  unsigned m = 0, d = 0;
  // Takes exactly `width` characters from the front of the view and fails if the number ends
  // sooner. This makes leading zeros compulsory: in "2024-5-1" the month field would be "5-".
  auto field = [&](std::string_view& t, auto& out, std::size_t width) {
    if (t.size() < width) return false;
    auto [end, ec] = std::from_chars(t.data(), t.data() + width, out);
    if (ec != std::errc() || end != t.data() + width) return false;
    t.remove_prefix(width);
    return true;
  };
  if (!field(text, y, 4) || text.empty() || text.front() != '-') return std::nullopt;
  text.remove_prefix(1);
  if (!field(text, m, 2) || text.empty() || text.front() != '-') return std::nullopt;
  text.remove_prefix(1);
  if (!field(text, d, 2) || !text.empty()) return std::nullopt;
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  // February is listed with 29 days, and the test below takes the 29th away in common years. By
  // the century rule 1900 is a common year and 2000 a leap year.
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[m - 1] || (m == 2 && d == 29 && !leap)) return std::nullopt;
  return daysFromCivil(y, m, d);
}

ParsedValue secondsValue(int64_t ns, std::string_view what) {
  const int64_t s = ns / kNsPerSec;
  // The seconds field has 32 bits. D#2038-01-19 is 2,147,472,000 s and fits; D#2038-01-20 is
  // 2,147,558,400 s and does not.
  if (s < INT32_MIN || s > INT32_MAX) return fail(std::string(what) + " out of the 32-bit seconds range");
  return ok(valueOfTime(TimeValue{static_cast<int32_t>(s), static_cast<int32_t>(ns % kNsPerSec)}));
}

// Text in single quotes has its $ escapes decoded; any other text is taken literally, dollar signs
// included.
ParsedValue parseString(std::string_view text) {
  std::string out;
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    text = text.substr(1, text.size() - 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\'') return fail("a quote inside a string is written $'");
      if (c != '$') {
        out.push_back(c);
        continue;
      }
      if (++i == text.size()) return fail("a string may not end with a lone $");
      switch (std::toupper(static_cast<unsigned char>(text[i]))) {
        case '$': out.push_back('$'); break;
        case '\'': out.push_back('\''); break;
        case 'L': case 'N': out.push_back('\n'); break;
        case 'R': out.push_back('\r'); break;
        case 'T': out.push_back('\t'); break;
        case 'P': out.push_back('\f'); break;
        default: {
          unsigned code = 0;
          // Two hex digits give one byte, so $41 is "A". The index stands on the first digit; the
          // increment below skips the second, and the loop then moves past it.
          if (i + 1 >= text.size() || std::from_chars(text.data() + i, text.data() + i + 2, code, 16).ptr != text.data() + i + 2)
            return fail("unknown escape $" + std::string(1, text[i]));
          out.push_back(static_cast<char>(code));
          ++i;
        }
      }
    }
  } else {
    out = text;
  }
  // Measured after decoding, so an escape such as $41 counts as one. The copy below relies on this
  // check.
  if (out.size() > kStringCapacity)
    return fail("text too long (" + std::to_string(out.size()) + " characters, at most 126)");
  Value v;
  // Stored as a length byte followed by the characters, with no terminator added.
  v.bytes[0] = static_cast<uint8_t>(out.size());
  std::memcpy(v.bytes.data() + 1, out.data(), out.size());
  return ok(v);
}

std::string formatDuration(TimeValue t) {
  int64_t ns = t.seconds * kNsPerSec + t.nanoseconds;
  // Zero would pass through the loop without output and leave a bare "T#".
  if (ns == 0) return "T#0s";
  std::string out = "T#";
  // The sign is written once, before the parts, where parseDurationNs expects it: -2.5 s prints as
  // "T#-2s500ms".
  if (ns < 0) {
    out.push_back('-');
    ns = -ns;
  }
  struct Part {
    int64_t ns;
    const char* unit;
  };
  static constexpr Part kParts[] = {{86'400 * kNsPerSec, "d"}, {3'600 * kNsPerSec, "h"}, {60 * kNsPerSec, "m"},
                                    {kNsPerSec, "s"},          {kNsPerMs, "ms"},         {1'000, "us"},
                                    {1, "ns"}};
  // Goes from the largest unit down, each taking what the previous one left and being omitted when
  // zero: 5400 s prints as "T#1h30m".
  for (const Part& p : kParts) {
    if (ns >= p.ns) {
      out += std::to_string(ns / p.ns);
      out += p.unit;
      ns %= p.ns;
    }
  }
  return out;
}

std::string fractionText(int32_t nanoseconds) {
  if (nanoseconds <= 0) return {};
  std::string digits = std::to_string(nanoseconds);
  // Pads to nine places before the trailing zeros go, so 5,000,000 ns gives ".005" and not ".5".
  // The argument must be below 1,000,000,000, or the padding count would wrap.
  digits.insert(0, 9 - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string dateText(int64_t days) { return formatDate(days); }
std::string clockText(int64_t secondsOfDay) { return formatClock(secondsOfDay); }

}  // namespace

std::string_view typeName(IecType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

std::optional<IecType> typeFromName(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kTypeNames); ++i) {
    if (equalsIgnoreCase(name, kTypeNames[i])) return static_cast<IecType>(i);
  }
  // The table holds one spelling per type, so the long forms are matched apart and come back from
  // typeName as "TOD" and "DT".
  if (equalsIgnoreCase(name, "TIME_OF_DAY")) return IecType::TOD;
  if (equalsIgnoreCase(name, "DATE_AND_TIME")) return IecType::DT;
  return std::nullopt;
}

std::size_t storedSize(IecType type) {
  switch (type) {
    case IecType::BOOL: case IecType::SINT: case IecType::USINT: case IecType::BYTE: return 1;
    case IecType::INT: case IecType::UINT: case IecType::WORD: return 2;
    case IecType::DINT: case IecType::UDINT: case IecType::DWORD: case IecType::REAL: return 4;
    // A string takes its full slot whatever its current length.
    case IecType::STRING: return kMaxValueSize;
    // The 64-bit integers, LREAL and the four time types.
    default: return 8;
  }
}

bool isInteger(IecType type) {
  switch (type) {
    case IecType::SINT: case IecType::USINT: case IecType::BYTE: case IecType::INT: case IecType::UINT:
    case IecType::WORD: case IecType::DINT: case IecType::UDINT: case IecType::DWORD: case IecType::LINT:
    case IecType::ULINT: case IecType::LWORD:
      return true;
    default:
      return false;
  }
}

bool isTimeLike(IecType type) {
  return type == IecType::TIME || type == IecType::DATE || type == IecType::TOD || type == IecType::DT;
}

// Stores the low bytes, least significant first: -2 as INT becomes FE FF. Higher bits are dropped
// without a check, so callers test the range first.
Value valueOfInteger(IecType type, int64_t v) {
  Value out;
  const uint64_t u = static_cast<uint64_t>(v);
  for (std::size_t i = 0; i < storedSize(type); ++i) out.bytes[i] = static_cast<uint8_t>(u >> (8 * i));
  return out;
}

int64_t integerOf(IecType type, const Value& value) {
  const std::size_t size = storedSize(type);
  uint64_t u = 0;
  for (std::size_t i = 0; i < size; ++i) u |= static_cast<uint64_t>(value.bytes[i]) << (8 * i);
  const bool isSigned = type == IecType::SINT || type == IecType::INT || type == IecType::DINT || type == IecType::LINT;
  // Extends the sign of narrow signed types: FE FF as INT is 0xFFFE with bit 15 set, and filling
  // the upper 48 bits makes it -2. Types of 8 bytes are left out because they need no extension
  // and a shift by 64 is undefined.
  if (isSigned && size < 8 && (u >> (8 * size - 1)) & 1u) u |= ~uint64_t{0} << (8 * size);
  return static_cast<int64_t>(u);
}

// Seconds are in bytes 0 to 3 and nanoseconds in bytes 4 to 7. Copying avoids any alignment demand
// on the byte buffer. valueOfTime writes the same layout, so the two must change together.
TimeValue timeOf(const Value& value) {
  TimeValue t;
  std::memcpy(&t.seconds, value.bytes.data(), 4);
  std::memcpy(&t.nanoseconds, value.bytes.data() + 4, 4);
  return t;
}

Value valueOfTime(TimeValue t) {
  Value out;
  std::memcpy(out.bytes.data(), &t.seconds, 4);
  std::memcpy(out.bytes.data() + 4, &t.nanoseconds, 4);
  return out;
}

// The prefix is optional but must suit the type: for an INT, "DINT#5" keeps its prefix, and
// parseInteger then refuses "DINT" as a number base.
ParsedValue parseValue(IecType type, std::string_view text) {
  text = trim(text);
  if (text.empty()) return fail("missing value");
  switch (type) {
    case IecType::BOOL: {
      stripPrefix(text, {"BOOL"});
      if (equalsIgnoreCase(text, "TRUE") || text == "1") return ok(valueOfInteger(IecType::BOOL, 1));
      if (equalsIgnoreCase(text, "FALSE") || text == "0") return ok(valueOfInteger(IecType::BOOL, 0));
      return fail("a BOOL is TRUE, FALSE, 1 or 0");
    }
    case IecType::REAL: case IecType::LREAL:
      stripPrefix(text, {typeName(type)});
      return parseReal(type, text);
    case IecType::TIME: {
      stripPrefix(text, {"TIME", "T"});
      std::string error;
      std::optional<int64_t> ns = parseDurationNs(text, &error);
      if (!ns) return fail(error);
      return ok(timeValueOfNs(*ns));
    }
    case IecType::TOD: {
      stripPrefix(text, {"TIME_OF_DAY", "TOD"});
      std::optional<int64_t> ns = parseClock(text, false);
      if (!ns) return fail("a TOD is written TOD#HH:MM:SS or TOD#HH:MM:SS.fff");
      return ok(timeValueOfNs(*ns));
    }
    case IecType::DATE: {
      stripPrefix(text, {"DATE", "D"});
      std::optional<int64_t> days = parseDate(text);
      if (!days) return fail("a DATE is written D#YYYY-MM-DD");
      return secondsValue(*days * 86'400 * kNsPerSec, "date");
    }
    case IecType::DT: {
      stripPrefix(text, {"DATE_AND_TIME", "DT"});
      // The date ends at the third '-': DT#2024-05-01-08:30:00.
      std::size_t split = text.size() > 10 && text[10] == '-' ? 10 : std::string_view::npos;
      // Without the separator the date is not parsed, and without a date the clock is not, so
      // `split` is never used as npos and one message covers each malformed case.
      std::optional<int64_t> days = split == std::string_view::npos ? std::nullopt : parseDate(text.substr(0, split));
      std::optional<int64_t> ns = days ? parseClock(text.substr(split + 1), false) : std::nullopt;
      if (!ns) return fail("a DT is written DT#YYYY-MM-DD-HH:MM:SS");
      return secondsValue(*days * 86'400 * kNsPerSec + *ns, "date and time");
    }
    case IecType::STRING:
      // Quoted text starts with a quote, so a "STRING#" inside it stays. Outer spaces were trimmed
      // above; only quotes preserve them.
      stripPrefix(text, {"STRING"});
      return parseString(text);
    default:
      stripPrefix(text, {typeName(type)});
      return parseInteger(type, text);
  }
}

std::optional<int64_t> parseDurationMs(std::string_view text) {
  text = trim(text);
  stripPrefix(text, {"TIME", "T"});
  if (text.empty()) return std::nullopt;
  // A bare number means seconds, so "90" gives 90,000 ms; anything else needs units.
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    uint64_t s = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), s);
    (void)end;
    if (ec != std::errc() || s > INT32_MAX) return std::nullopt;
    return static_cast<int64_t>(s) * 1000;
  }
  std::optional<int64_t> ns = parseDurationNs(text, nullptr);
  // Refuses negative durations and those that are not whole milliseconds: "1500us" fails, "2000us"
  // gives 2.
  if (!ns || *ns < 0 || *ns % kNsPerMs != 0) return std::nullopt;
  return *ns / kNsPerMs;
}

std::optional<int32_t> parseTimeOfDay(std::string_view text) {
  std::optional<int64_t> ns = parseClock(trim(text), true);
  // A fraction is accepted only if it is zero. "08:30" gives 30,600, and the largest result,
  // 86,399, fits easily.
  if (!ns || *ns % kNsPerSec != 0) return std::nullopt;
  return static_cast<int32_t>(*ns / kNsPerSec);
}

std::string formatValue(IecType type, const Value& value) {
  switch (type) {
    case IecType::BOOL: return value.bytes[0] ? "TRUE" : "FALSE";
    case IecType::REAL: {
      float f;
      std::memcpy(&f, value.bytes.data(), sizeof f);
      char buf[32];
      // Without a precision, to_chars writes the shortest text that reads back as the same float,
      // such as "0.1". It adds no terminator, hence the string built from two pointers.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
      (void)ec;
      return std::string(buf, end);
    }
    case IecType::LREAL: {
      double d;
      std::memcpy(&d, value.bytes.data(), sizeof d);
      char buf[32];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
      (void)ec;
      return std::string(buf, end);
    }
    case IecType::TIME: return formatDuration(timeOf(value));
    case IecType::TOD: {
      TimeValue t = timeOf(value);
      // The remainder of a negative count is negative, so a day is added and the remainder taken
      // again: -1 s shows as 23:59:59.
      return "TOD#" + clockText(((t.seconds % 86'400) + 86'400) % 86'400) + fractionText(t.nanoseconds);
    }
    case IecType::DATE: return "D#" + dateText(floorDiv(timeOf(value).seconds, 86'400));
    case IecType::DT: {
      TimeValue t = timeOf(value);
      // Times before 1970 have negative seconds. Rounding down puts -1 s on day -1 with 86,399 s
      // left for the clock, where plain division would give day 0.
      return "DT#" + dateText(floorDiv(t.seconds, 86'400)) + "-" +
             clockText(t.seconds - floorDiv(t.seconds, 86'400) * 86'400) + fractionText(t.nanoseconds);
    }
    case IecType::STRING: {
      // The length byte can say up to 255, so it is capped to keep the loop within the stored
      // characters.
      const std::size_t len = std::min<std::size_t>(value.bytes[0], kStringCapacity);
      std::string out = "'";
      for (std::size_t i = 0; i < len; ++i) {
        const char c = static_cast<char>(value.bytes[1 + i]);
        if (c == '\'') out += "$'";
        else if (c == '$') out += "$$";
        else if (c == '\n') out += "$N";
        else if (static_cast<unsigned char>(c) < 0x20) {
          // Control characters other than newline become two hex digits, a tab being $09, which
          // parseString reads back. Bytes from 0x80 up are copied unchanged.
          static const char kHex[] = "0123456789ABCDEF";
          out += '$';
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else out += c;
      }
      return out + "'";
    }
    default: {
      // integerOf returns a signed number, so an LWORD with all bits set would print as -1; the
      // cast restores 18446744073709551615.
      if (type == IecType::ULINT || type == IecType::LWORD)
        return std::to_string(static_cast<uint64_t>(integerOf(type, value)));
      return std::to_string(integerOf(type, value));
    }
  }
}

// Gives one double for any type: time types count in seconds, so T#2s500ms is 2.5, and a STRING
// yields its length byte. Integers beyond 2^53 may be rounded.
double numericValue(IecType type, const Value& value) {
  if (type == IecType::REAL) {
    float f;
    std::memcpy(&f, value.bytes.data(), sizeof f);
    return f;
  }
  if (type == IecType::LREAL) {
    double d;
    std::memcpy(&d, value.bytes.data(), sizeof d);
    return d;
  }
  if (isTimeLike(type)) {
    TimeValue t = timeOf(value);
    return t.seconds + t.nanoseconds / 1e9;
  }
  if (type == IecType::STRING) return value.bytes[0];
  if (type == IecType::ULINT || type == IecType::LWORD) return static_cast<double>(static_cast<uint64_t>(integerOf(type, value)));
  return static_cast<double>(integerOf(type, value));
}

}  // namespace host
