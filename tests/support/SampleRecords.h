#pragma once
// Records as terminals and the server make them, for tests and benchmarks of what
// stores, reads and shows records: positions with I/O elements, answers with text, and
// records with every field drawn from a seed.

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "records/DateTime.h"
#include "records/IsoTime.h"
#include "records/TerminalRecord.h"

namespace telvaro::test {

/// The local date-time of UTC time `ms`, as `RecTime` holds the arrival.
inline DateTime LocalDateTimeOf(UnixMs ms) {
  return (static_cast<double>(ms) / 1000.0 + static_cast<double>(CurrentUtcOffsetSeconds())) / SecsPerDay +
         UnixStartDate;
}

/// The UTC date-time of `ms`, as `GNSS.UTC` holds the fix time.
inline DateTime UtcDateTimeOf(UnixMs ms) { return static_cast<double>(ms) / 1000.0 / SecsPerDay + UnixStartDate; }

/// A position record of a data frame, as an AVL record is decoded: fixed at `fixMs`,
/// arrived at `arrivalMs`, with a few I/O elements of one to eight bytes.
inline TerminalRecord Position(std::string_view id, UnixMs fixMs, UnixMs arrivalMs, double lat, double lon,
                               bool valid = true) {
  TerminalRecord m;
  m.dataFrame = true;
  m.Rec.RecTime = LocalDateTimeOf(arrivalMs);
  m.Rec.ID.assign(id);
  m.Rec.Event = 7;
  m.Rec.EventValue = 1;
  m.Rec.GNSS.UTC = UtcDateTimeOf(fixMs);
  m.Rec.GNSS.Lat = lat;
  m.Rec.GNSS.Lon = lon;
  m.Rec.GNSS.Alt = 152;
  m.Rec.GNSS.Az = 271;
  m.Rec.GNSS.Sat = 12;
  m.Rec.GNSS.Speed = 61;
  m.Rec.GNSS.Valid = valid ? 1 : 0;
  m.Rec.GNSS.GNSS = 3;
  const std::pair<int, std::uint64_t> elements[] = {
      {1, 1}, {9, 12345}, {21, 4}, {66, 12800}, {69, 1}, {78, 0xAB}, {105, 123456}, {199, 0x1122334455667788ull}};
  for (const auto& [n, v] : elements) {
    m.Rec.Io(n) = v;
    m.Rec.Fl(n) = true;
  }
  return m;
}

/// An answer with text (Windows-1251 bytes), as the answer decoder makes it: no fix.
inline TerminalRecord Answer(std::string_view id, UnixMs arrivalMs, std::string_view text) {
  TerminalRecord m;
  m.Rec.RecTime = LocalDateTimeOf(arrivalMs);
  m.Rec.ID.assign(id);
  m.Rec.Event = evTextAnswer;
  m.Rec.EventValue = 3;
  m.Rec.Param = 17;
  m.Rec.ParamString.assign(text);
  m.Rec.ResultOp = true;
  return m;
}

/// A record with every byte drawn from `seed` (the flags 0 or 1, as a record holds
/// them), mostly zero like a real one or dense, as `dense` says.
inline TerminalRecord Random(std::uint32_t seed, bool dense) {
  std::mt19937 random(seed);
  TerminalRecord m;
  auto* bytes = reinterpret_cast<unsigned char*>(&m.Rec);
  for (std::size_t i = 0; i < RecordSize; ++i) {
    const bool set = dense || random() % 8 == 0;
    bytes[i] = set ? static_cast<unsigned char>(random()) : 0;
  }
  for (std::size_t off : {offsetof(WireRecord, ResultOp), offsetof(WireRecord, Restart)}) bytes[off] &= 1;
  for (int n = 1; n <= MaxElement; ++n) bytes[offsetof(WireRecord, FL) + n - 1] &= 1;
  return m;
}

}  // namespace telvaro::test
