/*
 * Turns record rows into JSON: RecordJson builds one record's object, the Render functions wrap
 * arrays or pairs of these objects, and DumpJson serialises the whole.
 */
#include "records/HistoryJson.h"

#include "records/Text.h"

namespace telvaro {

nlohmann::json RecordJson(const RecordRow& row) {
  // Member by member: an initializer list would copy every value once more.
  nlohmann::json j(nlohmann::json::value_t::object);
  j["seq"] = row.seq;
  j["terminal"] = DisplayText(row.terminal);
  j["time"] = FormatIsoTime(row.recordTime);
  j["arrival"] = FormatIsoTime(row.arrival);
  j["event"] = row.event;
  j["eventValue"] = row.eventValue;
  j["dataFrame"] = row.dataFrame;
  j["valid"] = HasValidPosition(row);
  j["lat"] = row.lat;
  j["lon"] = row.lon;
  j["altitude"] = row.altitude;
  j["speed"] = row.speed;
  j["course"] = row.course;
  j["satellites"] = row.satellites;
  // The text and io members appear only when the record has any.
  if (!row.text.empty()) j["text"] = DisplayText(row.text);
  if (!row.io.empty()) {
    nlohmann::json& io = j["io"];
    io = nlohmann::json::object();
    // JSON keys are strings, so each io number becomes its decimal text.
    for (const auto& [n, v] : row.io) io[std::to_string(n)] = v;
  }
  return j;
}

std::string DumpJson(const nlohmann::json& value) {
  // The output is compact with no indent, keeps non-ASCII as UTF-8 and replaces invalid UTF-8 with
  // U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string RenderRecordsJson(std::span<const RecordRow> rows, std::string_view next) {
  nlohmann::json records = nlohmann::json::array();
  for (const RecordRow& row : rows) records.push_back(RecordJson(row));
  nlohmann::json answer = {{"records", std::move(records)}};
  if (!next.empty()) answer["next"] = next;
  return DumpJson(answer);
}

std::string RenderLastJson(const RecordRow* position, const RecordRow* record) {
  // A null pointer gives a JSON null member, so both keys are always present.
  return DumpJson({{"position", position ? RecordJson(*position) : nlohmann::json(nullptr)},
                   {"record", record ? RecordJson(*record) : nlohmann::json(nullptr)}});
}

// Positions use the same record objects as RenderRecordsJson, under a "positions" key.
std::string RenderPositionsJson(std::span<const RecordRow> rows) {
  nlohmann::json positions = nlohmann::json::array();
  for (const RecordRow& row : rows) positions.push_back(RecordJson(row));
  return DumpJson({{"positions", std::move(positions)}});
}

}  // namespace telvaro
