/*
 * Formats a time as an ISO 8601 UTC string with milliseconds; all three overloads reduce to
 * milliseconds since the Unix epoch.
 */
#include "admin/IsoTime.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace telvaro {

std::string IsoTime(std::int64_t unixMs) {
  std::int64_t secs = unixMs / 1000, ms = unixMs % 1000;
  // Floors instead of truncating: -1500 gives secs -1 and ms -500, adjusted to -2 and 500, which
  // is 1969-12-31T23:59:58.500Z.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
}

std::string IsoTime(std::chrono::system_clock::time_point t) {
  return IsoTime(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

std::string IsoTime(DateTime utc) {
  // The difference from UnixStartDate is scaled by SecsPerDay and 1000, then rounded to the
  // nearest millisecond.
  return IsoTime(static_cast<std::int64_t>(std::llround((utc - UnixStartDate) * SecsPerDay * 1000.0)));
}

}  // namespace telvaro
