// The history routes over real sockets, against a small record log: time windows and
// their ends, paging through records that share a time, the four formats, bad
// parameters, the log switched off or left to the central database, a log that cannot
// be read, and the token.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/admin/AdminFixture.h"
#include "tests/recordlog/LogFixture.h"

namespace telvaro::test {
namespace {

using Json = nlohmann::json;

constexpr const char* Token = "s3cret";
constexpr UnixMs T0 = 1704067200000;  // 2024-01-01T00:00:00Z
constexpr const char* A = "356307042441013";
constexpr const char* B = "356307042441014";

struct Reply {
  int status = 0;
  std::string contentType, link, body;
  Json json;  ///< null when the body is no JSON
};

Reply Get(std::uint16_t port, const std::string& target, bool withToken = true) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  httplib::Headers headers;
  if (withToken) headers.emplace("Authorization", std::string("Bearer ") + Token);
  const httplib::Result r = client.Get(target, headers);
  Reply a;
  if (!r) {
    ADD_FAILURE() << target << ": " << httplib::to_string(r.error());
    return a;
  }
  a.status = r->status;
  a.contentType = r->get_header_value("Content-Type");
  a.link = r->get_header_value("Link");
  a.body = r->body;
  a.json = Json::parse(a.body, nullptr, false);
  if (a.json.is_discarded()) a.json = nullptr;
  return a;
}

std::vector<std::uint64_t> Seqs(const Json& records) {
  std::vector<std::uint64_t> seqs;
  for (const Json& r : records) seqs.push_back(r.at("seq").get<std::uint64_t>());
  return seqs;
}

/// Terminal A: a position every 10 s from T0 for 100 s, three of them at T0+50 s, an
/// answer without a fix (its arrival is its record time) at T0+75.5 s, a fix that
/// arrives late, then one position 25 h and one 1 h ago. B: one position; C: only an
/// invalid one.
class HistoryRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RecordLogOptions options = TestOptions(dir_);
    options.blockFlushRecords = 4;  // stored blocks and the one in memory both answer
    log_.emplace(options, lines_.Sink());
    log_->Start();
    const auto add = [&](const TerminalRecord& m, UnixMs time) {
      log_->Append(m);
      a_.push_back({time, ++seq_});
    };
    for (int i = 0; i < 10; ++i) {
      const UnixMs t = T0 + i * 10000;
      if (i == 3) continue;  // arrives last
      add(Position(A, t, t + 500, 55 + i * 0.001, 37), t);
      if (i == 5)
        for (int k = 0; k < 2; ++k) add(Position(A, t, t + 600 + k, 55.5, 37.5), t);
    }
    add(Answer(A, T0 + 75500, "VER 2.1"), T0 + 75500);
    add(Position(A, T0 + 30000, T0 + 200000, 55.003, 37), T0 + 30000);
    log_->Append(Position(B, T0, T0 + 100, 10, 20));
    log_->Append(Position("C", T0, T0 + 100, 1, 1, false));
    seq_ += 2;
    const UnixMs now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    add(Position(A, now - 25 * 3600000, now - 25 * 3600000 + 500, 56, 38), now - 25 * 3600000);
    add(Position(A, now - 3600000, now - 3600000 + 500, 56.1, 38.1), now - 3600000);
    ASSERT_TRUE(log_->Flush(Soon()));
    std::sort(a_.begin(), a_.end());
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  /// The endpoint with the token, its history from `source`.
  std::uint16_t Start(HistorySource source) {
    AdminSources s = parts_.Sources();
    s.history = std::move(source);
    server_ = std::make_unique<AdminServer>(std::move(s), AdminOptions{.port = 0, .token = Token});
    server_->Start();
    return server_->Port();
  }
  std::uint16_t StartLocal() {
    return Start({HistorySource::Mode::Local, [this] { return log_->OpenQueries(); }});
  }

  /// A's sequence numbers with record time in [from, to), in answer order.
  std::vector<std::uint64_t> Expected(UnixMs from, UnixMs to) const {
    std::vector<std::uint64_t> seqs;
    for (const auto& [t, s] : a_)
      if (t >= from && t < to) seqs.push_back(s);
    return seqs;
  }

  TempDir dir_{"telvaro-history-routes"};
  Lines lines_;
  std::optional<RecordLog> log_;
  std::uint64_t seq_ = 0;
  std::vector<std::pair<UnixMs, std::uint64_t>> a_;  ///< A's records: (record time, seq)
  AdminParts parts_;
  std::unique_ptr<AdminServer> server_;
};

TEST_F(HistoryRoutesTest, WindowsAreHalfOpenAndOrderedByRecordTimeThenArrival) {
  const std::uint16_t port = StartLocal();
  const std::string a = std::string("/terminals/") + A + "/records";
  const struct {
    std::string name, target;
    std::vector<std::uint64_t> seqs;
  } cases[] = {
      {"the 2024 records", a + "?from=2023-12-31T23:00:00Z&to=2024-01-01T01:00:00Z", Expected(T0 - 3600000, T0 + 3600000)},
      {"from is a record time: included", a + "?from=2024-01-01T00:00:50Z&to=2024-01-01T01:00:00Z",
       Expected(T0 + 50000, T0 + 3600000)},
      {"to is a record time: excluded", a + "?from=2024-01-01T00:00:00Z&to=2024-01-01T00:00:50Z",
       Expected(T0, T0 + 50000)},
      {"an offset, its + left unencoded", a + "?from=2024-01-01T03:00:50+03:00&to=2024-01-01T03:00:50.001%2B03:00",
       Expected(T0 + 50000, T0 + 50001)},
      {"the answer, by its arrival", a + "?from=2024-01-01T00:01:15Z&to=2024-01-01T00:01:16Z",
       Expected(T0 + 75000, T0 + 76000)},
      {"the late fix, by its record time", a + "?from=2024-01-01T00:00:30Z&to=2024-01-01T00:00:31Z",
       Expected(T0 + 30000, T0 + 31000)},
      {"an empty window", a + "?from=2024-01-01T00:00:50Z&to=2024-01-01T00:00:50Z", {}},
      {"the last 24 hours by default", a, {a_.back().second}},
      {"an unknown terminal", "/terminals/999/records?from=2023-12-31T23:00:00Z&to=2024-01-01T01:00:00Z", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Get(port, c.target);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(Seqs(r.json.at("records")), c.seqs);
    EXPECT_FALSE(r.json.contains("next"));
    EXPECT_EQ(r.link, "");
  }
  EXPECT_EQ(Expected(T0 + 50000, T0 + 50001).size(), 3u);
  const Reply late = Get(port, a + "?from=2024-01-01T00:00:30Z&to=2024-01-01T00:00:31Z");
  EXPECT_EQ(late.json["records"][0]["time"], "2024-01-01T00:00:30Z");
  EXPECT_EQ(late.json["records"][0]["arrival"], "2024-01-01T00:03:20Z");
}

// Pages of two split the three records of T0+50 s; following `next` (in the body and
// in Link) gives every record once, in order.
TEST_F(HistoryRoutesTest, PagesFollowNextAcrossRecordsSharingATime) {
  const std::uint16_t port = StartLocal();
  std::string target = std::string("/terminals/") + A + "/records?from=2024-01-01T00:00:00Z&to=2024-01-02T00:00:00Z&limit=2";
  std::vector<std::uint64_t> seen;
  int pages = 0;
  for (; !target.empty() && pages < 50; ++pages) {
    const Reply r = Get(port, target);
    ASSERT_EQ(r.status, 200) << target << ": " << r.body;
    const auto seqs = Seqs(r.json.at("records"));
    EXPECT_LE(seqs.size(), 2u);
    seen.insert(seen.end(), seqs.begin(), seqs.end());
    target = r.json.value("next", "");
    EXPECT_EQ(r.link, target.empty() ? "" : "<" + target + ">; rel=\"next\"");
  }
  EXPECT_EQ(seen, Expected(T0, T0 + 86400000));
  EXPECT_EQ(seen.size(), 13u);
  EXPECT_EQ(pages, 7);
}

TEST_F(HistoryRoutesTest, FormatsHaveTheirTypeAndNameTheNextPage) {
  const std::uint16_t port = StartLocal();
  const std::string window = std::string("/terminals/") + A + "/records?from=2024-01-01T00:00:00Z&to=2024-01-01T00:01:00Z";
  const struct {
    std::string format, contentType;
    std::function<void(const Reply&)> check;
  } cases[] = {
      {"json", "application/json", [](const Reply& r) { EXPECT_TRUE(r.json.contains("next")); }},
      {"geojson", "application/geo+json",
       [](const Reply& r) {
         EXPECT_EQ(r.json["type"], "FeatureCollection");
         EXPECT_EQ(r.json["features"][0]["geometry"]["type"], "LineString");
         EXPECT_EQ(r.json["features"].size(), 4u);  // the track and three records
         EXPECT_TRUE(r.json.contains("next"));
       }},
      {"gpx", "application/gpx+xml",
       [](const Reply& r) {
         EXPECT_NE(r.body.find("<gpx"), std::string::npos);
         EXPECT_NE(r.body.find("<trkpt lat=\"55"), std::string::npos);
       }},
      {"csv", "text/csv; charset=utf-8",
       [](const Reply& r) {
         EXPECT_TRUE(r.body.starts_with("seq,terminal,time,arrival,")) << r.body;
         EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 4);  // header and three rows
         EXPECT_NE(r.body.find("\r\n1,356307042441013,2024-01-01T00:00:00Z,"), std::string::npos);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const Reply r = Get(port, window + "&limit=3&format=" + c.format);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.contentType, c.contentType);
    // The next page keeps the format and the window's end.
    EXPECT_TRUE(r.link.starts_with(std::string("</terminals/") + A + "/records?from=")) << r.link;
    EXPECT_NE(r.link.find("format=" + c.format + ">"), std::string::npos) << r.link;
    EXPECT_NE(r.link.find("to=2024-01-01T00:01:00Z"), std::string::npos) << r.link;
    c.check(r);
  }
}

TEST_F(HistoryRoutesTest, BadParametersAnswer400NamingThem) {
  const std::uint16_t port = StartLocal();
  const std::string a = std::string("/terminals/") + A + "/records?";
  const struct {
    std::string target, named;
  } cases[] = {
      {a + "from=yesterday", "from"},
      {a + "to=2024-01-01T00:00:00", "to"},  // no zone
      {a + "from=2024-02-30T00:00:00Z", "from"},
      {a + "from=2024-01-02T00:00:00Z&to=2024-01-01T00:00:00Z", "from is after to"},
      {a + "limit=0", "limit"},
      {a + "limit=100001", "limit"},
      {a + "limit=ten", "limit"},
      {a + "limit=-5", "limit"},
      {a + "limit=", "limit"},
      {a + "format=kml", "format"},
      {a + "after=x", "after"},
      {a + "after=-1", "after"},
      {a + "from=%ZZ", "percent-encoded"},
      {"/terminals/%01/records", "terminal ID"},
      {"/positions?since=now", "since"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply r = Get(port, c.target);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.json.value("error", "").find(c.named), std::string::npos) << r.body;
  }
  EXPECT_EQ(Get(port, a + "limit=100000").status, 200);
}

TEST_F(HistoryRoutesTest, LastAndPositions) {
  const std::uint16_t port = StartLocal();
  const Reply last = Get(port, std::string("/terminals/") + A + "/last");
  ASSERT_EQ(last.status, 200) << last.body;
  // The last arrival is the position of an hour ago, A's last record in the log.
  EXPECT_EQ(last.json["record"]["seq"], seq_);
  EXPECT_EQ(last.json["position"]["seq"], seq_);
  EXPECT_EQ(last.json["position"]["lat"], 56.1);

  const Reply c = Get(port, "/terminals/C/last");
  ASSERT_EQ(c.status, 200);
  EXPECT_TRUE(c.json["position"].is_null());
  EXPECT_EQ(c.json["record"]["terminal"], "C");

  const Reply unknown = Get(port, "/terminals/999/last");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(unknown.json.contains("error"));

  // Heard from since: by default the last 24 hours; C never had a valid position.
  const Reply recent = Get(port, "/positions");
  ASSERT_EQ(recent.status, 200);
  ASSERT_EQ(recent.json["positions"].size(), 1u);
  EXPECT_EQ(recent.json["positions"][0]["terminal"], A);
  const Reply all = Get(port, "/positions?since=2024-01-01T00:00:00Z");
  ASSERT_EQ(all.json["positions"].size(), 2u);
  EXPECT_EQ(all.json["positions"][1]["terminal"], B);
}

// Without the log, with the central database's turn, and with a log that cannot be
// read, every history route answers the same JSON error; a read that fails also logs
// a line. The token is needed in any case.
TEST_F(HistoryRoutesTest, SourcesThatCannotAnswer) {
  const std::string targets[] = {std::string("/terminals/") + A + "/records", std::string("/terminals/") + A + "/last",
                                 "/positions"};
  const struct {
    std::string name;
    HistorySource::Mode mode;
    bool unreadable;  ///< opening a reading connection fails
    int status;
    std::string error;
  } cases[] = {
      {"Keep=0", HistorySource::Mode::Off, false, 404, "the record log is off ([Records] Keep=0)"},
      {"central", HistorySource::Mode::Central, false, 501, "history from the central database is not available yet"},
      {"unreadable", HistorySource::Mode::Local, true, 503, "the record log cannot be read now; try again later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistorySource source;
    source.mode = c.mode;
    if (c.unreadable)
      source.open = []() -> std::unique_ptr<HistoryQueries> { throw std::runtime_error("unable to open database file"); };
    const std::uint16_t port = Start(source);
    for (const std::string& target : targets) {
      SCOPED_TRACE(target);
      const Reply r = Get(port, target);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.json.value("error", ""), c.error);
      EXPECT_EQ(Get(port, target, false).status, 401);
    }
    server_->Stop();
  }
  std::vector<std::string> lines = Appended(parts_.log);
  std::erase_if(lines, [](const std::string& l) { return !l.starts_with("History:"); });
  ASSERT_EQ(lines.size(), 3u);  // one per failed read
  EXPECT_NE(lines[0].find("unable to open database file"), std::string::npos) << lines[0];
}

// Parallel requests each read through a connection of their own, and the connections
// are kept: no more are ever opened than the pool has threads (two).
TEST_F(HistoryRoutesTest, ParallelRequestsShareAFewConnections) {
  std::atomic<int> opened{0};
  const std::uint16_t port = Start({HistorySource::Mode::Local, [&] {
                                      ++opened;
                                      return log_->OpenQueries();
                                    }});
  const std::string target =
      std::string("/terminals/") + A + "/records?from=2024-01-01T00:00:00Z&to=2024-01-02T00:00:00Z&format=csv";
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < 6; ++c)
      clients.emplace_back([&] {
        for (int i = 0; i < 10; ++i) answered += Get(port, target).status == 200;
      });
  }
  EXPECT_EQ(answered, 60);
  EXPECT_GE(opened, 1);
  EXPECT_LE(opened, 2);
}

}  // namespace
}  // namespace telvaro::test
