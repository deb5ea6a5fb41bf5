/*
 * Checks that converting one instant to microseconds since 2000-01-01 gives the same count from
 * date parts, from an encoded DateTime and from a system_clock time point. It also checks that
 * DateTimeOfPgTimestamp maps that count back to the DateTime within 1e-9 of a day.
 */
#include "records/PgTimestamp.h"

#include <gtest/gtest.h>

namespace telvaro {
namespace {

// One instant in the three forms the server keeps, against its binary value.
TEST(PgTimestamp, TheFormsOfOneInstantAgree) {
  struct Case {
    const char* name;
    DateTimeParts parts;
    std::int64_t micros;
  };
  const Case cases[] = {
      {"the epoch", {2000, 1, 1, 0, 0, 0, 0}, 0},
      {"a millisecond before it", {1999, 12, 31, 23, 59, 59, 999}, -1'000},
      {"a date-time's day 0", {1899, 12, 30, 0, 0, 0, 0}, -36526ll * 86'400'000'000},
      {"a time of day", {2024, 3, 1, 8, 30, 15, 250}, 762'597'015'250'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PgTimestampOf(c.parts), c.micros);
    const DateTime dt = EncodeDateTime(c.parts);
    EXPECT_EQ(PgTimestampOf(dt), c.micros);
    EXPECT_NEAR(DateTimeOfPgTimestamp(c.micros), dt, 1e-9);
    // 946684800000000 µs is the span from 1970-01-01 to 2000-01-01 (10957 days of 86400 s), which
    // moves the case's count onto the Unix clock.
    const auto unix = std::chrono::system_clock::time_point(std::chrono::microseconds(c.micros + 946'684'800'000'000));
    EXPECT_EQ(PgTimestampOf(unix), c.micros);
  }
}

}  // namespace
}  // namespace telvaro
