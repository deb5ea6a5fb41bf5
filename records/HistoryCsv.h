#pragma once
// A terminal's records as CSV (RFC 4180): a header row, then one row per record, lines
// ended by CRLF. Columns: seq, terminal, time, arrival, event, event_value, data_frame,
// valid, lat, lon, altitude, speed, course, satellites, text. Times are ISO 8601 in UTC;
// flags are 0 or 1. Text is UTF-8 with control characters escaped (\xNN); a field with a
// comma, quote or line end is quoted; a text field that starts with = + - @ gets a
// leading ' so that a spreadsheet shows it instead of evaluating it.

#include <span>
#include <string>
#include <string_view>

#include "records/RecordRow.h"

namespace telvaro {

std::string RenderRecordsCsv(std::span<const RecordRow> rows);

/// One text field of a row: guarded against formulas and quoted where needed.
std::string CsvField(std::string_view text);

}  // namespace telvaro
