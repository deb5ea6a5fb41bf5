/*
 * Builds the record the stored procedures take from a queued terminal record, packs its flag
 * bytes, and shifts UTC date-times to local time in whole milliseconds, passing through values
 * outside the storable range.
 */
#include "dbwriter/TelemetryRecord.h"

#include <cmath>

namespace telvaro {
namespace {

// 1601-01-01 00:00 and 10000-01-01 00:00 as date-time values.
constexpr double FirstStorable = -109205.0;
constexpr double PastLastStorable = 2958466.0;

// Keeps the low 32 bits and reads them as signed: 4294967295 becomes -1.
std::int32_t Low32(std::uint64_t v) noexcept { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// An element number outside 1..MaxElement yields 0 instead of reading the record.
std::int32_t ElementLow32(const WireRecord& r, int element) noexcept {
  return element >= 1 && element <= MaxElement ? Low32(r.Io(element)) : 0;
}

}  // namespace

TelemetryRecord TelemetryRecord::Create() {
  TelemetryRecord m;
  m.RecTime = NowLocal();
  return m;
}

std::int64_t TelemetryRecord::FlagsToLongInt() const noexcept {
  std::uint64_t sum = 0;
  // The values are added, not masked: a flag above 255 spills into the next byte's bits, and a
  // negative one is sign-extended before the shift. Example: {1, 2, 0, …} gives 1 + 2·256 = 513.
  for (std::size_t i = 0; i < Flags.size(); ++i)
    sum += static_cast<std::uint64_t>(static_cast<std::int64_t>(Flags[i])) << (8 * i);
  return static_cast<std::int64_t>(sum);
}

TelemetryRecord MobileFromRecord(const TerminalRecord& m, const ServerSettings& settings) {
  const WireRecord& r = m.Rec;
  TelemetryRecord t = TelemetryRecord::Create();
  t.ID.assign(r.ID.view());
  // Replaces the creation time that Create set.
  t.RecTime = r.RecTime;
  t.Event = r.Event;
  t.EventValue = r.EventValue;
  t.UTC = r.GNSS.UTC;
  t.Lat = r.GNSS.Lat;
  t.Lon = r.GNSS.Lon;
  t.Speed = r.GNSS.Speed;
  t.Az = r.GNSS.Az;
  t.Altitude = r.GNSS.Alt;
  t.SatCount = r.GNSS.Sat;
  t.Valid = r.GNSS.Valid != 0;
  t.NavSystem = r.GNSS.GNSS;
  t.KeyID[0] = ElementLow32(r, settings.iButtonNum);
  t.MessageCounter = ElementLow32(r, settings.CounterNum);
  return t;
}

bool IsStorableDateTime(DateTime dt) noexcept {
  // Rejects NaN and infinities; the upper end is exclusive.
  return std::isfinite(dt) && dt >= FirstStorable && dt < PastLastStorable;
}

DateTime ConvertToLocalTimeDT(DateTime utc) { return ConvertToLocalTimeDT(utc, CurrentUtcOffsetSeconds()); }

DateTime ConvertToLocalTimeDT(DateTime utc, long offsetSeconds) {
  if (!IsStorableDateTime(utc)) return utc;
  // Whole milliseconds on a linear scale, so that dates before 1899-12-30 (whose
  // time of day counts away from zero) shift the right way, and a time of day that
  // rounds up to midnight lands on the next day.
  const double day = std::trunc(utc);
  // Example with utc −1.25 and offset 3600: day −1, total −86400000 + 21600000 + 3600000 =
  // −61200000.
  const std::int64_t total = static_cast<std::int64_t>(day) * 86'400'000ll +
                             std::llround(std::fabs(utc - day) * 86'400'000.0) +
                             static_cast<std::int64_t>(offsetSeconds) * 1000;
  std::int64_t days = total / 86'400'000ll;
  std::int64_t ms = total % 86'400'000ll;
  // Integer division truncates toward zero, so the example gives days 0 and ms −61200000; this
  // step makes them days −1 and ms 25200000.
  if (ms < 0) {
    ms += 86'400'000ll;
    --days;
  }
  const double frac = static_cast<double>(ms) / 86'400'000.0;
  // Below zero the fraction is subtracted: the example gives −1 − 0.2917 = −1.2917. Likewise
  // 2.9999999999 with offset 0 rounds to a whole day and gives 3.0.
  return days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
}

}  // namespace telvaro
