/*
 * Turns record rows into CSV text, with CsvField guarding and quoting the two free-text columns.
 */
#include "records/HistoryCsv.h"

#include <fmt/format.h>

#include "records/NumberFormat.h"
#include "records/Text.h"

namespace telvaro {

std::string CsvField(std::string_view text) {
  std::string field;
  // A leading = + - or @ gets an apostrophe, so =1+1 is written as '=1+1.
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) field = "'";
  field.append(text);
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (char c : field) {
    // Quotes are doubled inside the quoted field: a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string RenderRecordsCsv(std::span<const RecordRow> rows) {
  std::string out =
      "seq,terminal,time,arrival,event,event_value,data_frame,valid,lat,lon,altitude,speed,course,"
      "satellites,text\r\n";
  for (const RecordRow& row : rows) {
    // Only terminal and text pass through CsvField; numbers, ISO times and flags never need
    // quoting.
    out += fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}\r\n", row.seq,
                       CsvField(DisplayText(row.terminal)), FormatIsoTime(row.recordTime),
                       FormatIsoTime(row.arrival), row.event, row.eventValue, row.dataFrame ? 1 : 0,
                       HasValidPosition(row) ? 1 : 0, DecimalDegrees(row.lat), DecimalDegrees(row.lon),
                       row.altitude, row.speed, row.course, row.satellites, CsvField(DisplayText(row.text)));
  }
  return out;
}

}  // namespace telvaro
