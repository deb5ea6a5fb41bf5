#pragma once
// Times in answers and queries: ISO 8601 texts in UTC, and milliseconds since
// 1970-01-01 00:00 UTC, the unit the record log keeps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/DateTime.h"

namespace telvaro {

/// Milliseconds since 1970-01-01 00:00 UTC.
using UnixMs = std::int64_t;

/// The earliest and latest times the log and its answers handle: years 1 to 9999.
inline constexpr UnixMs MinUnixMs = -62135596800000;
inline constexpr UnixMs MaxUnixMs = 253402300799999;

/// "YYYY-MM-DDTHH:MM:SSZ", with ".mmm" before the Z when the milliseconds are not 0.
/// Times outside years 1 to 9999 are written as the nearest end of that range.
std::string FormatIsoTime(UnixMs ms);

/// The outcome of ParseIsoTime: the time, or why the text is not one.
struct IsoTimeParse {
  UnixMs ms = 0;
  std::string error;  ///< empty when the text was read
  bool ok() const noexcept { return error.empty(); }
};

/// Reads "YYYY-MM-DDTHH:MM[:SS[.fraction]]" followed by a zone: "Z", or an offset
/// "+HH:MM", "+HHMM" or "+HH" (or "-"). "T" may be a blank or lower case, "Z" lower
/// case; a blank before an offset is read as "+", since a "+" left unencoded in a URL
/// query arrives as a blank. Digits of the fraction past milliseconds are dropped. Never
/// throws: a text that is not such a time gets an error that names what is wrong.
IsoTimeParse ParseIsoTime(std::string_view text);

/// A date-time value of the records (days since 1899-12-30, here taken as UTC) in
/// milliseconds, rounded; nothing when it is not finite or outside years 1 to 9999.
std::optional<UnixMs> DateTimeToUnixMs(DateTime dt) noexcept;

}  // namespace telvaro
