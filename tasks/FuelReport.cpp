/*
 * Builds parts of the HTML fuel report. ReportPeriod cuts the start and end dates out of a request
 * between asterisks and parses both with the short date format. AppendFuelRow writes one table
 * row, with null columns as empty cells, numbers and date-times in the report's format, and texts
 * escaped by AppendHtml.
 */
#include "tasks/FuelReport.h"

#include <stdexcept>

#include "records/NumberFormat.h"

namespace telvaro {
namespace {

// Escapes the five characters special in HTML text and attributes; every other byte, non-ASCII
// included, is copied unchanged.
void AppendHtml(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

}  // namespace

std::pair<DateTime, DateTime> ReportPeriod(std::string_view request, const ReportFormat& format) {
  std::string_view dates[2];
  // Each date runs from one '*' to the next: "x*A*B*" gives "A" and "B", and text after the third
  // '*' is ignored. With no first '*', next is npos and the call throws.
  std::size_t star = request.find('*');
  for (auto& date : dates) {
    const std::size_t next =
        star == std::string_view::npos ? std::string_view::npos : request.find('*', star + 1);
    if (next == std::string_view::npos)
      throw std::invalid_argument("fuel report request lacks a start or end date");
    date = request.substr(star + 1, next - star - 1);
    star = next;
  }
  return {ParseDate(dates[0], format.shortDateFormat), ParseDate(dates[1], format.shortDateFormat)};
}

void AppendFuelRow(std::string& out, const FuelRow& row, const ReportFormat& format) {
  const auto integer = [&](const std::optional<std::int64_t>& v) {
    if (v) out += std::to_string(*v);
  };
  const auto real = [&](const std::optional<double>& v) {
    if (v) out += FormatGeneral(*v, 15, format.decimalSeparator);
  };
  const auto dateTime = [&](const std::optional<DateTime>& v) {
    if (!v) return;
    const DateTimeParts p = DecodeDateTime(*v);
    // The time is left out at midnight, as the default text of a date-time does.
    const bool midnight = p.hour == 0 && p.minute == 0 && p.second == 0 && p.msec == 0;
    // A date-time off midnight gets the long time format after a blank.
    out += FormatDateTime(midnight ? format.shortDateFormat : format.shortDateFormat + " " + format.longTimeFormat, *v);
  };
  out += "<tr><td>";
  integer(row.cnt);
  out += "</td><td>";
  AppendHtml(out, row.ID);
  out += "</td><td>";
  dateTime(row.utcdate);
  out += "</td><td>";
  integer(row.a_event);
  out += "</td><td>";
  real(row.lat);
  out += "</td><td>";
  real(row.lon);
  out += "</td><td>";
  real(row.speed);
  out += "</td><td>";
  AppendHtml(out, row.keyid);
  out += "</td><td>";
  integer(row.fuel);
  out += "</td><td>";
  integer(row.Fuelsensor1);
  out += "</td><td>";
  integer(row.Fuelsensor2);
  // Each row ends with CR LF.
  out += "</td></tr>\r\n";
}

}  // namespace telvaro
