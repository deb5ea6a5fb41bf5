/*
 * Writes fuel events to Fuels and reads them back as a text report, both through the pool's
 * prepared statements. ReportPeriod takes the period from the request, the Report statement
 * selects rows within it ordered by cnt, and AppendFuelRow appends each row in the configured
 * format.
 */
#include "tasks/PgFuelEvents.h"

#include <optional>

#include "records/PgTimestamp.h"
#include "tasks/PgTaskInstance.h"

namespace telvaro {

void AddPgFuelEvent(PgTaskInstance& db, const FuelEvent& e) {
  // The values bind to $1..$10 of the Fuel statement in this order; reordering them shifts
  // columns.
  db.Run(pgtask::Fuel, pg::Params()
                           .Bytes(e.ID)
                           .Timestamp(PgTimestampOf(e.utc))
                           .Int4(e.ev)
                           .Float8(e.Lat)
                           .Float8(e.Lon)
                           .Float8(e.speed)
                           .Bytes(e.keyid)
                           .Int4(e.fuel)
                           .Int4(e.fs1)
                           .Int4(e.fs2));
}

std::string PgFuelReport(PgTaskInstance& db, std::string_view request) {
  const auto [from, to] = ReportPeriod(request, db.options.format);
  const pg::Rows rows =
      db.Run(pgtask::Report, pg::Params().Timestamp(PgTimestampOf(from)).Timestamp(PgTimestampOf(to)));
  std::string out;
  // No rows in the period gives an empty string.
  for (int r = 0; r < rows.Count(); ++r) {
    // Columns are taken by position in the Report select list (0 cnt through 10 Fuelsensor2). A
    // NULL becomes nullopt rather than zero.
    const auto integer = [&](int col) { return rows.Null(r, col) ? std::nullopt : std::optional(rows.Int(r, col)); };
    const auto real = [&](int col) { return rows.Null(r, col) ? std::nullopt : std::optional(rows.Float8(r, col)); };
    // utcdate, column 2, is read through Int and converted by DateTimeOfPgTimestamp.
    AppendFuelRow(out,
                  {.cnt = integer(0),
                   .ID = rows.Bytes(r, 1),
                   .utcdate = rows.Null(r, 2) ? std::nullopt : std::optional(DateTimeOfPgTimestamp(rows.Int(r, 2))),
                   .a_event = integer(3),
                   .lat = real(4),
                   .lon = real(5),
                   .speed = real(6),
                   .keyid = rows.Bytes(r, 7),
                   .fuel = integer(8),
                   .Fuelsensor1 = integer(9),
                   .Fuelsensor2 = integer(10)},
                  db.options.format);
  }
  return out;
}

}  // namespace telvaro
