/*
 * Checks the reader and writer of ISO 8601 times as Unix milliseconds, and the conversion from
 * day-count date-times. ParseIsoTime never throws: it returns a result whose ok() and error text
 * the tests inspect. FormatIsoTime always writes UTC with a trailing Z, and its output is read
 * back through the parser to check the round trip. DateTimeToUnixMs yields a value that tests as
 * false for date-times outside the supported years.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records/IsoTime.h"

namespace telvaro {
namespace {

constexpr UnixMs Jan2024 = 1704067200000;  // 2024-01-01T00:00:00Z

// Every offset case names the same instant: 02:00 at +02:00 is 00:00Z, and 19:30 at -04:30 on the
// day before is also 00:00Z. Seconds, the offset's colon and the offset's minutes may each be left
// out, and T and Z may be lower case. The leap day lies 31 + 28 = 59 days after Jan2024.
TEST(IsoTime, ReadsTimesWithAZoneOrAnOffset) {
  const struct {
    const char* text;
    UnixMs ms;
  } cases[] = {
      {"2024-01-01T00:00:00Z", Jan2024},
      {"2024-01-01T00:00Z", Jan2024},
      {"2024-01-01t00:00:00z", Jan2024},
      {"2024-01-01 00:00:00Z", Jan2024},
      {"2024-01-01T02:00:00+02:00", Jan2024},
      {"2024-01-01T02:00:00+0200", Jan2024},
      {"2024-01-01T02:00:00+02", Jan2024},
      {"2024-01-01T02:00:00 02:00", Jan2024},  // an unencoded "+" in a URL query
      {"2023-12-31T19:30:00-04:30", Jan2024},
      {"2024-01-01T00:00:00.5Z", Jan2024 + 500},
      {"2024-01-01T00:00:00,25Z", Jan2024 + 250},
      {"2024-01-01T00:00:00.123456789Z", Jan2024 + 123},
      {"2024-02-29T00:00:00Z", Jan2024 + 59 * 86400000LL},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999Z", -1},
      {"0001-01-01T00:00:00Z", MinUnixMs},
      {"9999-12-31T23:59:59.999Z", MaxUnixMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // SCOPED_TRACE labels any failure with the input text, since all cases share one loop.
    const IsoTimeParse p = ParseIsoTime(c.text);
    EXPECT_TRUE(p.ok()) << p.error;
    EXPECT_EQ(p.ms, c.ms);
  }
}

// Each error is matched with find, so the message may carry more text around the expected phrase.
TEST(IsoTime, ReportsWhatIsNoTimeWithoutThrowing) {
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"", "expected a date"},
      {"yesterday", "expected a date"},
      {"2024-1-01T00:00Z", "expected a date"},
      {"2024-01-01", "expected T and a time"},
      {"2024-01-01T0:00Z", "expected a time"},
      {"2024-01-01T00:00:00", "expected a zone"},
      {"2024-01-01T00:00:00+2", "expected an offset"},
      {"2024-01-01T00:00:00+02:0", "expected an offset"},
      {"2024-01-01T00:00:00.Z", "digits after the decimal sign"},
      {"2024-01-01T00:00:00ZZ", "unexpected text after the zone"},
      {"2024-01-01T00:00:00Zjunk", "unexpected text after the zone"},
      {"2023-02-29T00:00:00Z", "no such date"},
      {"2024-13-01T00:00:00Z", "no such date"},
      {"0000-01-01T00:00:00Z", "no such date"},
      {"2024-01-01T24:00:00Z", "no such time of day"},
      {"2024-01-01T00:60:00Z", "no such time of day"},
      {"2024-01-01T00:00:60Z", "no such time of day"},
      {"2024-01-01T00:00:00+24:00", "no such offset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const IsoTimeParse p = ParseIsoTime(c.text);
    EXPECT_FALSE(p.ok());
    EXPECT_NE(p.error.find(c.says), std::string::npos) << p.error;
  }
  // A client's bytes are not echoed raw into the message.
  const IsoTimeParse p = ParseIsoTime(std::string("\x1b[31m\n", 6));
  // The input holds an escape byte and a newline, and neither may reach the error message.
  EXPECT_EQ(p.error.find('\x1b'), std::string::npos);
  EXPECT_EQ(p.error.find('\n'), std::string::npos);
}

// Values beyond MinUnixMs..MaxUnixMs are clamped, so the full 64-bit range prints as year 1 or
// year 9999.
TEST(IsoTime, WritesUtcWithZAndMillisecondsOnlyWhenThereAreAny) {
  const struct {
    UnixMs ms;
    const char* text;
  } cases[] = {
      {Jan2024, "2024-01-01T00:00:00Z"},
      {Jan2024 + 1, "2024-01-01T00:00:00.001Z"},
      {Jan2024 + 86399999, "2024-01-01T23:59:59.999Z"},
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-86400000, "1969-12-31T00:00:00Z"},
      {MinUnixMs, "0001-01-01T00:00:00Z"},
      {MaxUnixMs, "9999-12-31T23:59:59.999Z"},
      {std::numeric_limits<UnixMs>::min(), "0001-01-01T00:00:00Z"},
      {std::numeric_limits<UnixMs>::max(), "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatIsoTime(c.ms), c.text);
    // Clamped text would parse back to a range end rather than the original value, so only
    // in-range values are checked for the round trip.
    if (c.ms >= MinUnixMs && c.ms <= MaxUnixMs) {
      EXPECT_EQ(ParseIsoTime(c.text).ms, c.ms) << c.text;
    }
  }
}

// UnixStartDate is the date-time of 1970-01-01, so 1.5 days gives 1.5 × 86400000 = 129600000 ms. A
// span of 0.9999 s comes out as 1000 ms, which shows rounding to the nearest millisecond. NaN,
// infinity and ±1e10 days are all refused.
TEST(IsoTime, DateTimesBecomeMillisecondsOnlyWithinTheYearsAnswersShow) {
  EXPECT_EQ(DateTimeToUnixMs(UnixStartDate), 0);
  EXPECT_EQ(DateTimeToUnixMs(UnixStartDate + 1.5), 129600000);
  EXPECT_EQ(DateTimeToUnixMs(UnixStartDate + 0.9999 / 86400), 1000);  // rounded, not cut
  EXPECT_FALSE(DateTimeToUnixMs(std::nan("")));
  EXPECT_FALSE(DateTimeToUnixMs(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(DateTimeToUnixMs(1e10));
  EXPECT_FALSE(DateTimeToUnixMs(-1e10));
}

}  // namespace
}  // namespace telvaro
