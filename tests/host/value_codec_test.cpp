// Parsing and printing of values by IEC type: the accepted forms, the range checks and the
// messages for what is refused.
// Single-threaded: pure functions on the test thread.
#include "host/module/value_codec.h"

#include <gtest/gtest.h>

#include <cstring>

namespace host {
namespace {

// Pins down the conversion between text and stored bytes for the IEC types. Two parameterized
// suites cover the bulk: one parses a text, prints it and parses the result again, the other
// expects no value and a telling error. The single tests after them fix the byte layout, the epoch
// and sign conventions, and the helpers for durations, times of day and civil dates. The cases
// share no state, so they can run in any order.
struct Accepted {
  IecType type;
  const char* text;
  const char* printed;  // formatValue of the parsed value
};

class ParseAccepted : public ::testing::TestWithParam<Accepted> {};

// The ASSERTs guard the dereferences that follow: a failed parse ends this case with its error
// text instead of reading an empty optional.
TEST_P(ParseAccepted, ParsesAndPrintsCanonically) {
  const Accepted& c = GetParam();
  ParsedValue p = parseValue(c.type, c.text);
  ASSERT_TRUE(p.value) << c.text << ": " << p.error;
  EXPECT_EQ(formatValue(c.type, *p.value), c.printed);
  // The printed form parses back to the same bytes.
  ParsedValue again = parseValue(c.type, formatValue(c.type, *p.value));
  ASSERT_TRUE(again.value) << again.error;
  // Comparing whole values, not just the text, catches a printed form that loses precision or
  // leaves different bytes in the storage.
  EXPECT_EQ(*again.value, *p.value);
}

// The cases sit on the limits of each range and on forms whose printed text differs from the
// input. For instance, T#1.25ms is 1 ms plus 0.25 ms, printed as T#1ms250us, and 300s is accepted
// without a prefix and printed as T#5m. Number bases are not kept: 16#FFFF comes back as 65535.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseAccepted,
    ::testing::Values(Accepted{IecType::BOOL, "TRUE", "TRUE"}, Accepted{IecType::BOOL, "false", "FALSE"},
                      Accepted{IecType::BOOL, "1", "TRUE"}, Accepted{IecType::BOOL, "BOOL#0", "FALSE"},
                      Accepted{IecType::INT, "32767", "32767"}, Accepted{IecType::INT, "-32768", "-32768"},
                      Accepted{IecType::INT, "INT#-5", "-5"}, Accepted{IecType::SINT, "-128", "-128"},
                      Accepted{IecType::USINT, "255", "255"}, Accepted{IecType::WORD, "16#FFFF", "65535"},
                      Accepted{IecType::DWORD, "2#1010", "10"}, Accepted{IecType::DWORD, "8#17", "15"},
                      Accepted{IecType::DWORD, "1_000_000", "1000000"},
                      Accepted{IecType::LWORD, "18446744073709551615", "18446744073709551615"},
                      Accepted{IecType::LINT, "-9223372036854775808", "-9223372036854775808"},
                      Accepted{IecType::TIME, "T#1500ms", "T#1s500ms"}, Accepted{IecType::TIME, "T#1m30s", "T#1m30s"},
                      Accepted{IecType::TIME, "TIME#90s", "T#1m30s"}, Accepted{IecType::TIME, "t#1h_30m", "T#1h30m"},
                      Accepted{IecType::TIME, "T#-2.5s", "T#-2s500ms"}, Accepted{IecType::TIME, "T#0s", "T#0s"},
                      Accepted{IecType::TIME, "300s", "T#5m"}, Accepted{IecType::TIME, "T#1d2h", "T#1d2h"},
                      Accepted{IecType::TIME, "T#10ms", "T#10ms"}, Accepted{IecType::TIME, "T#1.25ms", "T#1ms250us"},
                      Accepted{IecType::TOD, "TOD#08:30:00", "TOD#08:30:00"},
                      Accepted{IecType::TOD, "TIME_OF_DAY#23:59:59.5", "TOD#23:59:59.5"},
                      Accepted{IecType::DATE, "D#2024-02-29", "D#2024-02-29"},
                      Accepted{IecType::DT, "DT#2024-05-01-08:30:00", "DT#2024-05-01-08:30:00"},
                      Accepted{IecType::STRING, "'it$'s $$5'", "'it$'s $$5'"},
                      Accepted{IecType::STRING, "plain words", "'plain words'"},
                      Accepted{IecType::STRING, "''", "''"}, Accepted{IecType::REAL, "1.5", "1.5"},
                      Accepted{IecType::LREAL, "-0.1", "-0.1"}));

// The message is matched as a substring, so a case can pin the whole wording or only the part that
// matters.
struct Refused {
  IecType type;
  const char* text;
  const char* message;  // a part of the error
};

// One character over the limit of 126. Refused holds a bare pointer, so the string lives at
// namespace scope to outlast the cases that point into it.
const std::string kTooLong(127, 'x');

class ParseRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(ParseRefused, SaysWhatIsWrong) {
  const Refused& c = GetParam();
  ParsedValue p = parseValue(c.type, c.text);
  EXPECT_FALSE(p.value) << c.text;
  EXPECT_NE(p.error.find(c.message), std::string::npos) << c.text << " gave: " << p.error;
}

// Integer cases go exactly one past a limit, such as 32768 for INT and 18446744073709551616 (2^64)
// for LWORD, so an overflow that wraps round would show up as an accepted value. D#2023-02-29
// fails because 2023 is not a leap year, while the same day in 2024 is accepted above.
INSTANTIATE_TEST_SUITE_P(
    Errors, ParseRefused,
    ::testing::Values(Refused{IecType::BOOL, "maybe", "TRUE, FALSE"}, Refused{IecType::BOOL, "", "missing value"},
                      Refused{IecType::INT, "32768", "out of range for INT [-32768, 32767]"},
                      Refused{IecType::INT, "-32769", "out of range"}, Refused{IecType::USINT, "-1", "out of range"},
                      Refused{IecType::USINT, "256", "out of range"}, Refused{IecType::SINT, "128", "out of range"},
                      Refused{IecType::LWORD, "18446744073709551616", "out of range"},
                      Refused{IecType::LINT, "-9223372036854775809", "out of range"},
                      Refused{IecType::DWORD, "12abc", "not a whole number"},
                      Refused{IecType::DWORD, "3#12", "unknown number base"},
                      Refused{IecType::DWORD, "1__0", "not a whole number"},
                      Refused{IecType::TIME, "1500", "needs a unit"}, Refused{IecType::TIME, "T#5x", "needs a unit"},
                      Refused{IecType::TIME, "T#", "empty"}, Refused{IecType::TIME, "T#99999999999s", "out of range"},
                      Refused{IecType::TOD, "TOD#24:00:00", "TOD#HH:MM:SS"},
                      Refused{IecType::DATE, "D#2023-02-29", "D#YYYY-MM-DD"},
                      Refused{IecType::DT, "DT#2024-05-01", "DT#YYYY-MM-DD-HH:MM:SS"},
                      Refused{IecType::STRING, kTooLong.c_str(), "at most 126"},
                      Refused{IecType::STRING, "'a'b'", "$'"}, Refused{IecType::REAL, "1e39", "out of range"},
                      Refused{IecType::REAL, "one", "not a number"}));

// INT -2 is 0xFFFE in 16 bits, hence FE first and FF second.
TEST(ValueCodec, StoredFormIsLittleEndianTwosComplement) {
  ParsedValue p = parseValue(IecType::INT, "-2");
  ASSERT_TRUE(p.value);
  EXPECT_EQ(p.value->bytes[0], 0xFE);
  EXPECT_EQ(p.value->bytes[1], 0xFF);
  EXPECT_EQ(p.value->bytes[2], 0x00);  // nothing beyond the type's two bytes
  p = parseValue(IecType::LWORD, "16#0102030405060708");
  ASSERT_TRUE(p.value);
  // The lowest byte, 08, comes first, so byte i holds 8 - i.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p.value->bytes[i], 8 - i);
}

// Both parts carry the sign, so a negative time is the plain sum of its parts: -1 s and
// -500,000,000 ns make -1500 ms. A floored form would give -2 s and +500,000,000 ns instead.
TEST(ValueCodec, TimeIsSecondsThenNanosecondsWithTheSignInBoth) {
  TimeValue t = timeOf(*parseValue(IecType::TIME, "T#1500ms").value);
  EXPECT_EQ(t.seconds, 1);
  EXPECT_EQ(t.nanoseconds, 500'000'000);
  t = timeOf(*parseValue(IecType::TIME, "T#-1500ms").value);
  EXPECT_EQ(t.seconds, -1);
  EXPECT_EQ(t.nanoseconds, -500'000'000);
}

TEST(ValueCodec, DateAndTimeCountSecondsSince1970) {
  // 2024-05-01 08:30:00 is 1714552200 s after the epoch.
  EXPECT_EQ(timeOf(*parseValue(IecType::DT, "DT#2024-05-01-08:30:00").value).seconds, 1714552200);
  // DATE is stored as the seconds at its midnight, so the second day of the epoch is 86,400. TOD
  // counts from midnight: 60 + 1 = 61.
  EXPECT_EQ(timeOf(*parseValue(IecType::DATE, "D#1970-01-02").value).seconds, 86'400);
  EXPECT_EQ(timeOf(*parseValue(IecType::TOD, "TOD#00:01:01").value).seconds, 61);
}

// The longest text that fits: byte 0 holds the length 126 and the characters fill bytes 1 to 126.
TEST(ValueCodec, StringKeepsLengthByteAndText) {
  ParsedValue p = parseValue(IecType::STRING, std::string(126, 'y'));
  ASSERT_TRUE(p.value);
  EXPECT_EQ(p.value->bytes[0], 126);
  EXPECT_EQ(p.value->bytes[126], 'y');
}

TEST(ValueCodec, DurationsForTheCommandLine) {
  EXPECT_EQ(parseDurationMs("1d"), 86'400'000);
  EXPECT_EQ(parseDurationMs("24h"), 86'400'000);
  // Without a unit the number counts as seconds, unlike a TIME value, where a bare 1500 is
  // refused.
  EXPECT_EQ(parseDurationMs("90"), 90'000);
  EXPECT_EQ(parseDurationMs("1.5s"), 1'500);
  EXPECT_EQ(parseDurationMs("T#1m30s"), 90'000);
  EXPECT_EQ(parseDurationMs("-5s"), std::nullopt);
  EXPECT_EQ(parseDurationMs("1us"), std::nullopt);  // not whole milliseconds
  EXPECT_EQ(parseDurationMs("soon"), std::nullopt);
  // The result is in seconds since midnight, here 32,370; the seconds field may be left out, but a
  // fraction is refused.
  EXPECT_EQ(parseTimeOfDay("08:59:30"), 8 * 3600 + 59 * 60 + 30);
  EXPECT_EQ(parseTimeOfDay("16:00"), 16 * 3600);
  EXPECT_EQ(parseTimeOfDay("25:00:00"), std::nullopt);
  EXPECT_EQ(parseTimeOfDay("08:00:00.5"), std::nullopt);
}

TEST(ValueCodec, CivilDatesRoundTrip) {
  // The days reach to both sides of 1970-01-01 (day 0): 59 is 1970-03-01, just after a February,
  // 19844 is 2024-05-01 and 2932896 is 9999-12-31. Negative days catch division that truncates
  // toward zero.
  for (int64_t day : {-1000000LL, -1LL, 0LL, 59LL, 365LL * 30, 19844LL, 2932896LL}) {
    CivilDate c = civilFromDays(day);
    EXPECT_EQ(daysFromCivil(c.year, c.month, c.day), day);
  }
  EXPECT_EQ(formatDateTimeMs(1714552200123), "2024-05-01 08:30:00.123");
  // One millisecond before the epoch belongs to the previous day, so the remainder has to wrap to
  // 86,399,999 ms rather than stay negative.
  EXPECT_EQ(formatTimeOfDayMs(-1), "23:59:59.999");
}

}  // namespace
}  // namespace host
