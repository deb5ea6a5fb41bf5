/*
 * Converts DateTime day counts, calendar fields and system_clock points to PostgreSQL's
 * microseconds since 2000-01-01, and back; the DateTime forms shift by PgEpochDays and scale by
 * MicrosPerDay.
 */
#include "records/PgTimestamp.h"

#include <cmath>

namespace telvaro {
namespace {

using namespace std::chrono;

/// 2000-01-01 00:00 UTC in Unix seconds.
constexpr std::int64_t PgEpochUnix = 946684800;
/// 1899-12-30 (day 0 of a DateTime) to 2000-01-01, in days.
constexpr double PgEpochDays = 36526.0;
constexpr double MicrosPerDay = 86400e6;

}  // namespace

// Example: 36526.5 is noon on 2000-01-01, and 0.5 × 86400e6 gives 43200000000 µs.
std::int64_t PgTimestampOf(DateTime t) noexcept { return std::llround((t - PgEpochDays) * MicrosPerDay); }

std::int64_t PgTimestampOf(const DateTimeParts& p) noexcept {
  const sys_days date = year{p.year} / month{static_cast<unsigned>(p.month)} / day{static_cast<unsigned>(p.day)};
  const std::int64_t days = (date - sys_days{year{2000} / January / 1}).count();
  const std::int64_t seconds = (static_cast<std::int64_t>(p.hour) * 60 + p.minute) * 60 + p.second;
  return (days * 86'400 + seconds) * 1'000'000 + static_cast<std::int64_t>(p.msec) * 1'000;
}

std::int64_t PgTimestampOf(system_clock::time_point t) noexcept {
  // system_clock counts from 1970-01-01 UTC, so the 2000 epoch's Unix seconds are subtracted as
  // microseconds.
  return duration_cast<microseconds>(t.time_since_epoch()).count() - PgEpochUnix * 1'000'000;
}

DateTime DateTimeOfPgTimestamp(std::int64_t micros) noexcept {
  return static_cast<double>(micros) / MicrosPerDay + PgEpochDays;
}

}  // namespace telvaro
