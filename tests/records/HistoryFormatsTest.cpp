/*
 * Checks the JSON, GeoJSON, GPX and CSV history renderers against one fixed set of rows: two valid
 * positions around a row without a fix and a text answer whose text holds quotes, a newline,
 * markup, an escape byte and Cyrillic in CP1251. Every format first shows control bytes as \xNN
 * and the text in UTF-8, as shownText records, then applies its own escaping. JSON and GeoJSON
 * output is parsed back with nlohmann::json and compared as values, while GPX and CSV output is
 * searched as text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/HistoryCsv.h"
#include "records/HistoryGeoJson.h"
#include "records/HistoryGpx.h"
#include "records/HistoryJson.h"
#include "tests/records/Cp1251.h"

namespace telvaro {
namespace {

using nlohmann::json;

constexpr UnixMs T0 = 1704067200000;  // 2024-01-01T00:00:00Z

// Arrival is 1.5 s after the record time, which the formats show with .500 milliseconds.
RecordRow Row(std::uint64_t seq, UnixMs time, bool valid, double lat, double lon) {
  RecordRow r;
  r.seq = seq;
  r.terminal = "356307042441013";
  r.recordTime = time;
  r.arrival = time + 1500;
  r.event = 7;
  r.eventValue = 1;
  r.dataFrame = true;
  r.valid = valid ? 1 : 0;
  r.lat = lat;
  r.lon = lon;
  r.altitude = 152;
  r.speed = 61;
  r.course = 271;
  r.satellites = 12;
  return r;
}

/// Two valid positions around a record without a fix and an answer whose text holds
/// everything a format must escape.
class HistoryFormats : public ::testing::Test {
 protected:
  // Row 10 also carries two IO values, one a full 64-bit number that JSON must keep exact.
  HistoryFormats() {
    rows.push_back(Row(10, T0, true, 55.7558123, 37.6173456));
    rows.back().io = {{1, 1}, {199, 0x1122334455667788ull}};
    rows.push_back(Row(11, T0 + 10000, false, 0, 0));
    // The answer has no data frame and no fix; its event evTextAnswer prints as 1022 in CSV.
    RecordRow answer = Row(12, T0 + 20000, false, 0, 0);
    answer.dataFrame = false;
    answer.event = evTextAnswer;
    answer.text = "=SUM(A1),\"q\"\n<b>&'x'\x1b" + Cp1251("Привет");
    rows.push_back(answer);
    rows.push_back(Row(13, T0 + 30000, true, -33.9, -70.5));
  }
  std::vector<RecordRow> rows;
  /// The answer's text as every format shows it before its own escaping.
  const std::string shownText = "=SUM(A1),\"q\"\\x0A<b>&'x'\\x1BПривет";
};

TEST_F(HistoryFormats, JsonNamesEveryFieldAndEscapesText) {
  // The second argument becomes the "next" link, and an empty one leaves the key out.
  const json answer = json::parse(RenderRecordsJson(rows, "/terminals/1/records?after=13"));
  ASSERT_EQ(answer["records"].size(), 4u);
  EXPECT_EQ(answer["next"], "/terminals/1/records?after=13");
  const json& first = answer["records"][0];
  // Times are UTC with milliseconds only when they are nonzero, and IO numbers become keys of an
  // object.
  EXPECT_EQ(first, json::parse(R"({"seq":10,"terminal":"356307042441013","time":"2024-01-01T00:00:00Z",
      "arrival":"2024-01-01T00:00:01.500Z","event":7,"eventValue":1,"dataFrame":true,"valid":true,
      "lat":55.7558123,"lon":37.6173456,"altitude":152,"speed":61,"course":271,"satellites":12,
      "io":{"1":1,"199":1234605616436508552}})"));
  EXPECT_FALSE(answer["records"][1]["valid"]);
  // Text appears only on a row that has some.
  EXPECT_FALSE(answer["records"][1].contains("text"));
  EXPECT_EQ(answer["records"][2]["text"], shownText);
  EXPECT_FALSE(json::parse(RenderRecordsJson({}, "")).contains("next"));

  // RenderLastJson takes the last position and the last record as pointers, and a null one becomes
  // JSON null.
  const json last = json::parse(RenderLastJson(&rows[3], &rows[2]));
  EXPECT_EQ(last["position"]["seq"], 13);
  EXPECT_EQ(last["record"]["seq"], 12);
  EXPECT_EQ(json::parse(RenderLastJson(nullptr, nullptr)), json::parse(R"({"position":null,"record":null})"));
  const json positions = json::parse(RenderPositionsJson(std::vector<RecordRow>{rows[0], rows[3]}));
  ASSERT_EQ(positions["positions"].size(), 2u);
  EXPECT_EQ(positions["positions"][1]["lat"], -33.9);
}

TEST_F(HistoryFormats, GeoJsonTrackThroughValidPositionsAndAFeaturePerRecord) {
  // A LineString through the valid positions comes first, in lon, lat order, then one feature per
  // row, so 4 rows give 5 features; a row without a fix gets null geometry.
  const json fc = json::parse(RenderRecordsGeoJson("356307042441013", rows, "more"));
  EXPECT_EQ(fc["type"], "FeatureCollection");
  EXPECT_EQ(fc["next"], "more");
  ASSERT_EQ(fc["features"].size(), 5u);
  const json& track = fc["features"][0];
  EXPECT_EQ(track["geometry"]["type"], "LineString");
  EXPECT_EQ(track["geometry"]["coordinates"], json::parse("[[37.6173456,55.7558123],[-70.5,-33.9]]"));
  EXPECT_EQ(track["properties"]["terminal"], "356307042441013");
  EXPECT_EQ(fc["features"][1]["geometry"], json::parse(R"({"type":"Point","coordinates":[37.6173456,55.7558123]})"));
  EXPECT_TRUE(fc["features"][2]["geometry"].is_null());
  EXPECT_EQ(fc["features"][3]["properties"]["text"], shownText);
  EXPECT_EQ(fc["features"][4]["properties"]["seq"], 13);

  // One position makes no line: only the record's own feature.
  const json single = json::parse(RenderRecordsGeoJson("1", std::vector<RecordRow>{rows[0]}, ""));
  ASSERT_EQ(single["features"].size(), 1u);
  EXPECT_EQ(single["features"][0]["geometry"]["type"], "Point");
  EXPECT_FALSE(single.contains("next"));
}

TEST_F(HistoryFormats, GpxTrackPointsOfValidPositionsWithTheNameEscaped) {
  // The track name holds every XML special character and a control byte, which must come out as
  // entities and \x07.
  const std::string gpx = RenderRecordsGpx("<a&b>\"'\x07", rows);
  EXPECT_EQ(gpx.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gpx version=\"1.1\"", 0), 0u);
  EXPECT_NE(gpx.find("<trk><name>&lt;a&amp;b&gt;&quot;&apos;\\x07</name><trkseg>"), std::string::npos);
  EXPECT_NE(gpx.find("<trkpt lat=\"55.7558123\" lon=\"37.6173456\"><ele>152</ele>"
                     "<time>2024-01-01T00:00:00Z</time><sat>12</sat></trkpt>"),
            std::string::npos);
  EXPECT_NE(gpx.find("<trkpt lat=\"-33.9\" lon=\"-70.5\">"), std::string::npos);
  std::size_t points = 0;
  // Only the two valid rows of the four become track points.
  for (std::size_t at = gpx.find("<trkpt"); at != std::string::npos; at = gpx.find("<trkpt", at + 1)) ++points;
  EXPECT_EQ(points, 2u);
  EXPECT_NE(gpx.find("</trkseg></trk>\n</gpx>\n"), std::string::npos);
  // No control byte other than newline may reach the output.
  EXPECT_TRUE(std::none_of(gpx.begin(), gpx.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\n'; }));
}

// A field with a comma, quote or line break is quoted with its inner quotes doubled, and one
// starting with =, - or @ gets a leading apostrophe, inside the quotes when it is quoted.
TEST_F(HistoryFormats, CsvQuotesWhatNeedsItAndGuardsFormulas) {
  const std::string csv = RenderRecordsCsv(rows);
  std::vector<std::string> lines;
  // Splitting at each CRLF means a count of five proves every line, the last included, ends with
  // one.
  for (std::size_t at = 0, end; (end = csv.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(csv.substr(at, end - at));
  ASSERT_EQ(lines.size(), 5u);  // the header and a row each
  EXPECT_EQ(lines[0],
            "seq,terminal,time,arrival,event,event_value,data_frame,valid,lat,lon,altitude,speed,course,"
            "satellites,text");
  EXPECT_EQ(lines[1],
            "10,356307042441013,2024-01-01T00:00:00Z,2024-01-01T00:00:01.500Z,7,1,1,1,55.7558123,37.6173456,"
            "152,61,271,12,");
  // A row without a fix still prints its zeros, and the answer's shown text is quoted because it
  // holds a comma and quotes.
  EXPECT_EQ(lines[3],
            "12,356307042441013,2024-01-01T00:00:20Z,2024-01-01T00:00:21.500Z,1022,1,0,0,0,0,152,61,271,12,"
            "\"'=SUM(A1),\"\"q\"\"\\x0A<b>&'x'\\x1BПривет\"");
  EXPECT_EQ(CsvField("-1"), "'-1");
  EXPECT_EQ(CsvField("@x"), "'@x");
  EXPECT_EQ(CsvField("plain"), "plain");
  // A raw line break inside a field is quoted, not escaped.
  EXPECT_EQ(CsvField("two\r\nlines"), "\"two\r\nlines\"");
  EXPECT_EQ(CsvField(""), "");
}

}  // namespace
}  // namespace telvaro
