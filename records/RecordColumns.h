#pragma once
// What the record log keeps of a record as columns it can search and answer from: the
// terminal, the two times, the event and the position fields.

#include <cstdint>
#include <string>

#include "records/IsoTime.h"
#include "records/TerminalRecord.h"

namespace telvaro {

struct RecordColumns {
  std::string terminal;           ///< `ID` as sent (Windows-1251 bytes); empty before the terminal is known
  UnixMs recordTime = 0;          ///< the fix time, or the arrival when the record has none
  UnixMs arrival = 0;             ///< when the server made the record (`RecTime`), in UTC
  std::int32_t event = 0;
  std::int32_t eventValue = 0;
  bool dataFrame = false;         ///< decoded from a data frame: what the central database stores
  std::uint8_t valid = 0;         ///< the fix's validity byte as sent; 0: not valid
  double lat = 0;                 ///< degrees
  double lon = 0;                 ///< degrees
  std::int32_t altitude = 0;      ///< as sent by the terminal
  std::int32_t speed = 0;         ///< as sent by the terminal
  std::int32_t course = 0;        ///< as sent by the terminal
  std::uint8_t satellites = 0;
};

/// The arrival of a record made at local time `recTime` while local time was
/// `utcOffsetSeconds` ahead of UTC; 0 (1970) for a time that is no date.
UnixMs ArrivalOf(DateTime recTime, long utcOffsetSeconds) noexcept;

/// The record time of `rec`: `GNSS.UTC` when the record carries a time of its own
/// (after 1970-01-01 00:00:00, which is what a terminal without a clock sends as 0),
/// otherwise `arrival`. Answers, keep-alives and the server's own records have none.
UnixMs RecordTimeOf(const WireRecord& rec, UnixMs arrival) noexcept;

/// The columns of `rec`, which arrived at `arrival`.
RecordColumns ColumnsOf(const WireRecord& rec, bool dataFrame, UnixMs arrival);

/// True when the columns hold a position to show: the validity byte is set and the
/// coordinates are degrees on the globe (terminals send them unsigned, so a value past
/// 90 or 180 is a bad fix, not a place).
bool HasValidPosition(const RecordColumns& c) noexcept;

}  // namespace telvaro
