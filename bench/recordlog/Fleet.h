#pragma once
// A fleet's traffic for the record log's figures: terminal `n` reporting at time `t`,
// a position record like an AVL record decodes to, with values that vary as a moving
// vehicle's do (so that the stored images are as large as real ones).

#include <cmath>
#include <cstdint>
#include <string>

#include "records/IsoTime.h"
#include "records/TerminalRecord.h"

namespace telvaro::bench {

/// The 15-digit ID of terminal `n`.
inline std::string FleetId(int n) { return std::to_string(350000000000000LL + n); }

/// The record terminal `n` sends with its fix at `fixMs`, arriving a second later;
/// local time is `utcOffsetSeconds` ahead of UTC.
inline TerminalRecord FleetRecord(int n, UnixMs fixMs, long utcOffsetSeconds) {
  TerminalRecord m;
  const UnixMs arrival = fixMs + 1000;
  m.Rec.RecTime = (static_cast<double>(arrival) / 1000.0 + static_cast<double>(utcOffsetSeconds)) / SecsPerDay +
                  UnixStartDate;
  m.Rec.ID.assign(FleetId(n));
  m.dataFrame = true;
  const auto step = static_cast<std::uint64_t>(fixMs / 10000);
  const double phase = static_cast<double>(step % 3600) / 3600.0 * 6.283185307179586;
  m.Rec.Event = step % 97 == 0 ? 150 : 0;
  m.Rec.EventValue = static_cast<std::int32_t>(step % 2);
  m.Rec.GNSS.UTC = static_cast<double>(fixMs) / 1000.0 / SecsPerDay + UnixStartDate;
  // Coordinates on the 1e-7 degree grid terminals send, as the decoder divides them.
  m.Rec.GNSS.Lat = std::round((50 + n % 100 * 0.05 + 0.01 * std::sin(phase)) * 1e7) / 1e7;
  m.Rec.GNSS.Lon = std::round((30 + n / 100 % 100 * 0.05 + 0.01 * std::cos(phase)) * 1e7) / 1e7;
  m.Rec.GNSS.Alt = static_cast<std::int32_t>(150 + step % 40);
  m.Rec.GNSS.Az = static_cast<std::int32_t>(step * 7 % 360);
  m.Rec.GNSS.Sat = static_cast<std::uint8_t>(8 + step % 7);
  m.Rec.GNSS.Speed = static_cast<std::int32_t>(step * 13 % 120);
  m.Rec.GNSS.Valid = step % 50 == 0 ? 0 : 1;
  m.Rec.GNSS.GNSS = 3;
  const std::pair<int, std::uint64_t> elements[] = {
      {1, step % 2},          {9, 12000 + step % 500},   {21, 3 + step % 3},  {66, 12500 + step % 900},
      {69, 1},                {78, 0},                   {105, 100000 + step}, {199, step * 37}};
  for (const auto& [e, v] : elements) {
    m.Rec.Io(e) = v;
    m.Rec.Fl(e) = true;
  }
  return m;
}

}  // namespace telvaro::bench
