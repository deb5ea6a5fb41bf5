#pragma once
// A terminal's records as GeoJSON (RFC 7946): a FeatureCollection whose first feature
// is the track, a LineString through the valid positions in order (left out with fewer
// than two, which make no line), followed by one feature per record: a Point at its
// position, or no geometry (null) when it has no valid position; each record's
// properties are its JSON object (HistoryJson.h). "next" is a member of the collection
// when there are more records.

#include <span>
#include <string>
#include <string_view>

#include "records/RecordRow.h"

namespace telvaro {

/// The collection for the records `rows` of `terminal` (Windows-1251, as sent).
std::string RenderRecordsGeoJson(std::string_view terminal, std::span<const RecordRow> rows,
                                 std::string_view next);

}  // namespace telvaro
