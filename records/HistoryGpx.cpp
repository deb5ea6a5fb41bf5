/*
 * Writes the GPX text directly with fmt, escaping the terminal name and emitting a track point for
 * each row with a valid position.
 */
#include "records/HistoryGpx.h"

#include <fmt/format.h>

#include "records/NumberFormat.h"
#include "records/Text.h"

namespace telvaro {

// Each of the five characters becomes its entity reference; every other byte, including non-ASCII
// bytes, is copied unchanged.
std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string RenderRecordsGpx(std::string_view terminal, std::span<const RecordRow> rows) {
  // DisplayText leaves no control character, which XML 1.0 would not allow.
  const std::string name = XmlEscape(DisplayText(terminal));
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx version=\"1.1\" creator=\"telvaroserver\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n";
  out += fmt::format("<trk><name>{}</name><trkseg>\n", name);
  for (const RecordRow& row : rows) {
    // Rows without a valid position are skipped, so the segment can be empty.
    if (!HasValidPosition(row)) continue;
    // Latitude and longitude are attributes in decimal degrees; altitude, time and satellites are
    // child elements.
    out += fmt::format("<trkpt lat=\"{}\" lon=\"{}\"><ele>{}</ele><time>{}</time><sat>{}</sat></trkpt>\n",
                       DecimalDegrees(row.lat), DecimalDegrees(row.lon), row.altitude,
                       FormatIsoTime(row.recordTime), row.satellites);
  }
  out += "</trkseg></trk>\n</gpx>\n";
  return out;
}

}  // namespace telvaro
