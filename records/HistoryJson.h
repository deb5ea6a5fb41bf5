#pragma once
// History answers as JSON: each record an object with named fields, and the three
// answers built from them (a terminal's records, its last record and position, the
// positions of every terminal). Text from terminals is shown as UTF-8 with control
// characters escaped (\xNN), then escaped for JSON.
//
// A record's fields: "seq" (its number in the log), "terminal", "time" (record time),
// "arrival", "event", "eventValue", "dataFrame", "valid" (a position to show),
// "lat", "lon" (degrees), "altitude", "speed", "course", "satellites" (as sent),
// then "text" when the record carries text and "io" ({"element": value}) when it
// carries I/O elements. Times are ISO 8601 in UTC.

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/RecordRow.h"

namespace telvaro {

/// The object of one record, with the fields named above.
nlohmann::json RecordJson(const RecordRow& row);

/// Serialises `value` compactly; text that is no UTF-8 is replaced, never thrown on.
std::string DumpJson(const nlohmann::json& value);

/// {"records": [...], "next": `next`}, "next" left out when empty (no more records).
std::string RenderRecordsJson(std::span<const RecordRow> rows, std::string_view next);

/// {"position": {...} or null, "record": {...} or null}: a terminal's last valid
/// position and its last record of any kind.
std::string RenderLastJson(const RecordRow* position, const RecordRow* record);

/// {"positions": [...]}: the last valid position of each terminal.
std::string RenderPositionsJson(std::span<const RecordRow> rows);

}  // namespace telvaro
