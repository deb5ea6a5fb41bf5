/*
 * Builds the GeoJSON collection with nlohmann::json in two passes over the rows: the first for the
 * track, the second for one feature per record.
 */
#include "records/HistoryGeoJson.h"

#include <nlohmann/json.hpp>

#include "records/HistoryJson.h"
#include "records/Text.h"

namespace telvaro {

std::string RenderRecordsGeoJson(std::string_view terminal, std::span<const RecordRow> rows,
                                 std::string_view next) {
  nlohmann::json features = nlohmann::json::array();
  nlohmann::json line = nlohmann::json::array();
  for (const RecordRow& row : rows)
    if (HasValidPosition(row)) line.push_back({row.lon, row.lat});
  if (line.size() >= 2)
    features.push_back({{"type", "Feature"},
                        {"geometry", {{"type", "LineString"}, {"coordinates", std::move(line)}}},
                        {"properties", {{"terminal", DisplayText(terminal)}, {"track", true}}}});
  for (const RecordRow& row : rows) {
    // A record without a valid position still gets a feature, with a null geometry, so every row
    // appears.
    nlohmann::json geometry = nullptr;
    if (HasValidPosition(row))
      geometry = {{"type", "Point"}, {"coordinates", {row.lon, row.lat}}};
    features.push_back({{"type", "Feature"}, {"geometry", std::move(geometry)}, {"properties", RecordJson(row)}});
  }
  nlohmann::json collection = {{"type", "FeatureCollection"}, {"features", std::move(features)}};
  // An empty `next` leaves the member out.
  if (!next.empty()) collection["next"] = next;
  return DumpJson(collection);
}

}  // namespace telvaro
