/*
 * Converts between ISO 8601 texts and Unix milliseconds, and from record date-times to
 * milliseconds. FormatIsoTime clamps the count and splits it into a day number and a time of day,
 * and std::chrono builds the calendar date from the day number. ParseIsoTime walks the text with
 * one shared position, which Digits and Expect advance only on success, and then folds the zone
 * offset into the result. Each parse error goes through Fail.
 */
#include "records/IsoTime.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace telvaro {
namespace {

using namespace std::chrono;

constexpr UnixMs MsPerDay = 86400000;

/// Reads exactly `n` digits at `pos`; false when there are fewer.
bool Digits(std::string_view s, std::size_t& pos, int n, int& value) {
  // Assumes pos is at most the size, and subtracts rather than computing pos + n; a failed call
  // leaves pos unchanged, though value may already be partly set.
  if (s.size() - pos < static_cast<std::size_t>(n)) return false;
  value = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool Expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

IsoTimeParse Fail(std::string_view text, std::string_view why) {
  // The text comes from a client: cut it and keep only printable ASCII in the message.
  std::string shown;
  for (char c : text.substr(0, 40)) shown += (c >= 0x20 && c < 0x7F) ? c : '?';
  return {0, fmt::format("\"{}\" is not an ISO 8601 time with a zone: {}", shown, why)};
}

}  // namespace

std::string FormatIsoTime(UnixMs ms) {
  ms = std::clamp(ms, MinUnixMs, MaxUnixMs);
  // Floor division, so times before 1970 land on the previous day: ms = -1 gives dayMs = -1 and
  // inDay = 86399999, written as 1969-12-31T23:59:59.999Z.
  const UnixMs dayMs = ms >= 0 ? ms / MsPerDay : -((-ms + MsPerDay - 1) / MsPerDay);
  const UnixMs inDay = ms - dayMs * MsPerDay;
  const year_month_day ymd{sys_days{days{dayMs}}};
  const auto secs = inDay / 1000;
  const auto milli = inDay % 1000;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                secs / 3600, secs / 60 % 60, secs % 60);
  if (milli) out += fmt::format(".{:03}", milli);
  out += 'Z';
  return out;
}

IsoTimeParse ParseIsoTime(std::string_view s) {
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!Digits(s, pos, 4, y) || !Expect(s, pos, '-') || !Digits(s, pos, 2, mo) || !Expect(s, pos, '-') ||
      !Digits(s, pos, 2, d))
    return Fail(s, "expected a date YYYY-MM-DD");
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' '))
    return Fail(s, "expected T and a time after the date");
  ++pos;
  if (!Digits(s, pos, 2, h) || !Expect(s, pos, ':') || !Digits(s, pos, 2, mi))
    return Fail(s, "expected a time HH:MM");
  int milli = 0;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!Digits(s, pos, 2, sec)) return Fail(s, "expected two digits of seconds");
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      int digits = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Only the first three digits count, and later ones are dropped rather than rounded; the
        // padding loop below scales short fractions, so ".5" gives 5 and then 500, and ".123456"
        // gives 123.
        if (digits < 3) milli = milli * 10 + (s[pos] - '0');
        ++digits;
        ++pos;
      }
      if (digits == 0) return Fail(s, "expected digits after the decimal sign");
      for (int i = digits; i < 3; ++i) milli *= 10;
    }
  }
  // Years start at 1, matching MinUnixMs; the day is left to ymd.ok(), which rejects both
  // 2023-02-29 and day 00.
  if (y < 1 || mo < 1 || mo > 12) return Fail(s, "no such date");
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return Fail(s, "no such date");
  // Second 60, a leap second, is refused.
  if (h > 23 || mi > 59 || sec > 59) return Fail(s, "no such time of day");

  long offsetMin = 0;
  if (pos >= s.size()) return Fail(s, "expected a zone: Z or an offset such as +02:00");
  const char z = s[pos++];
  if (z == 'Z' || z == 'z') {
  } else if (z == '+' || z == '-' || z == ' ') {
    int oh = 0, om = 0;
    if (!Digits(s, pos, 2, oh)) return Fail(s, "expected an offset +HH:MM");
    if (pos < s.size()) {
      // The colon is optional, so +0200 and +02:00 read the same; an offset of hours only, ending
      // the text, leaves om at 0.
      Expect(s, pos, ':');
      if (!Digits(s, pos, 2, om)) return Fail(s, "expected an offset +HH:MM");
    }
    if (oh > 23 || om > 59) return Fail(s, "no such offset");
    offsetMin = (oh * 60L + om) * (z == '-' ? -1 : 1);
  } else {
    return Fail(s, "expected a zone: Z or an offset such as +02:00");
  }
  if (pos != s.size()) return Fail(s, "unexpected text after the zone");

  const UnixMs dayNumber = sys_days{ymd}.time_since_epoch().count();
  // Wall time minus the offset is UTC: 1970-01-01T02:00+02:00 gives dayNumber 0 and (120 - 120)
  // minutes, so 0 ms.
  const UnixMs ms = dayNumber * MsPerDay + ((h * 60L + mi - offsetMin) * 60L + sec) * 1000L + milli;
  return {ms, {}};
}

std::optional<UnixMs> DateTimeToUnixMs(DateTime dt) noexcept {
  if (!std::isfinite(dt)) return std::nullopt;
  // Subtracting UnixStartDate moves day 0 to 1970-01-01; the fraction of a day, scaled by
  // MsPerDay, becomes milliseconds rounded to the nearest.
  const double ms = std::round((dt - UnixStartDate) * static_cast<double>(MsPerDay));
  if (ms < static_cast<double>(MinUnixMs) || ms > static_cast<double>(MaxUnixMs)) return std::nullopt;
  return static_cast<UnixMs>(ms);
}

}  // namespace telvaro
