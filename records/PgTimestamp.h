#pragma once
// PostgreSQL's binary date-time: microseconds since 2000-01-01 00:00, from and to the
// time values the server keeps.

#include <chrono>
#include <cstdint>

#include "records/DateTime.h"

namespace telvaro {

/// The binary value of a date-time (days since 1899-12-30), rounded to the microsecond.
std::int64_t PgTimestampOf(DateTime t) noexcept;
/// The binary value of calendar fields, to the millisecond they hold.
std::int64_t PgTimestampOf(const DateTimeParts& p) noexcept;
/// The binary value of a point in time (a timestamptz: UTC).
std::int64_t PgTimestampOf(std::chrono::system_clock::time_point t) noexcept;

/// The date-time of a binary value.
DateTime DateTimeOfPgTimestamp(std::int64_t micros) noexcept;

}  // namespace telvaro
