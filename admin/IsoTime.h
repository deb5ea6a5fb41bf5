#pragma once
// Times as the endpoint's JSON answers write them: UTC ISO 8601 with milliseconds.

#include <chrono>
#include <cstdint>
#include <string>

#include "records/DateTime.h"

namespace telvaro {

/// "2026-12-10T16:00:00.123Z" for milliseconds since 1970.
std::string IsoTime(std::int64_t unixMs);
std::string IsoTime(std::chrono::system_clock::time_point t);
/// A UTC date-time value (days since 1899-12-30) as ISO text.
std::string IsoTime(DateTime utc);

}  // namespace telvaro
