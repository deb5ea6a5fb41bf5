/*
 * Turns a received WireRecord into its searchable columns, taking the record time from the fix or
 * else from the arrival, and tests whether those columns hold a position that can be shown.
 */
#include "records/RecordColumns.h"

#include <cmath>

namespace telvaro {

UnixMs ArrivalOf(DateTime recTime, long utcOffsetSeconds) noexcept {
  const auto local = DateTimeToUnixMs(recTime);
  // Local time to UTC: with an offset of 10800 (three hours ahead), 10800000 ms are subtracted.
  return local ? *local - static_cast<UnixMs>(utcOffsetSeconds) * 1000 : 0;
}

UnixMs RecordTimeOf(const WireRecord& rec, UnixMs arrival) noexcept {
  // Written as a negated > so that NaN, which compares false, also falls back to the arrival.
  if (!(rec.GNSS.UTC > UnixStartDate)) return arrival;  // also NaN
  const auto fix = DateTimeToUnixMs(rec.GNSS.UTC);
  return fix ? *fix : arrival;
}

RecordColumns ColumnsOf(const WireRecord& rec, bool dataFrame, UnixMs arrival) {
  RecordColumns c;
  c.terminal.assign(rec.ID.view());
  c.arrival = arrival;
  c.recordTime = RecordTimeOf(rec, arrival);
  c.event = rec.Event;
  c.eventValue = rec.EventValue;
  c.dataFrame = dataFrame;
  c.valid = rec.GNSS.Valid;
  c.lat = rec.GNSS.Lat;
  c.lon = rec.GNSS.Lon;
  c.altitude = rec.GNSS.Alt;
  c.speed = rec.GNSS.Speed;
  c.course = rec.GNSS.Az;
  c.satellites = rec.GNSS.Sat;
  return c;
}

bool HasValidPosition(const RecordColumns& c) noexcept {
  return c.valid != 0 && std::isfinite(c.lat) && std::isfinite(c.lon) && std::fabs(c.lat) <= 90 &&
         std::fabs(c.lon) <= 180;
}

}  // namespace telvaro
