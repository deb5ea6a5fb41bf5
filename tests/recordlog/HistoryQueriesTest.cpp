#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "records/HistoryCsv.h"
#include "records/HistoryGeoJson.h"
#include "records/HistoryGpx.h"
#include "records/HistoryJson.h"
#include "tests/recordlog/LogFixture.h"

namespace telvaro {
namespace {

using test::Soon;

constexpr UnixMs T0 = 1704067200000;  // 2024-01-01T00:00:00Z
constexpr const char* A = "356307042441013";
constexpr const char* B = "356307042441014";

/// Where the time index of the records is when the questions are asked.
enum class Index {
  Memory,    ///< all of it waits in memory for its first flush
  Stored,    ///< all of it is in stored blocks (a clean restart)
  Mixed,     ///< flushed every few records while they came in
  Reindexed  ///< nothing stored: a crash before the first flush, indexed again at open
};

/// Terminal A's day: a position every 10 s from T0 (60 of them), except that the
/// fixes of T0+100 s to T0+190 s arrive last (stored while out of reach), with a second
/// record at T0+200 s (two records at one time), and an answer without a fix. B has
/// one valid and one invalid position; C only an invalid one.
class HistoryQueriesTest : public ::testing::TestWithParam<Index> {
 protected:
  void SetUp() override {
    RecordLogOptions options = test::TestOptions(dir_);
    options.blockFlushInterval = std::chrono::hours(1);
    if (GetParam() == Index::Mixed) options.blockFlushRecords = 8;
    log_.emplace(options, lines_.Sink());
    RecordLog& log = *log_;
    log.Start();
    std::uint64_t seq = 0;
    auto add = [&](const TerminalRecord& m) {
      log.Append(m);
      return ++seq;
    };
    for (int i = 0; i < 60; ++i) {
      if (i >= 10 && i < 20) continue;
      const UnixMs t = T0 + i * 10000;
      const std::uint64_t s = add(test::Position(A, t, t + 500, 55 + i * 0.001, 37 + i * 0.001));
      bySeqTime_.push_back({t, s});
      if (i == 20) bySeqTime_.push_back({t, add(test::Position(A, t, t + 600, 55.5, 37.5))});
    }
    const UnixMs answered = T0 + 45500;  // no fix: its arrival is its record time
    bySeqTime_.push_back({answered, add(test::Answer(A, answered, "VER 2.1"))});
    for (int i = 10; i < 20; ++i) {
      const UnixMs t = T0 + i * 10000;
      bySeqTime_.push_back({t, add(test::Position(A, t, T0 + 700000 + i, 55 + i * 0.001, 37 + i * 0.001))});
    }
    add(test::Position(B, T0, T0 + 100, 10, 20));
    add(test::Position(B, T0 + 5000, T0 + 5100, 0, 0, false));
    add(test::Position("C", T0, T0 + 100, 1, 1, false));
    ASSERT_TRUE(log.Flush(Soon()));
    std::sort(bySeqTime_.begin(), bySeqTime_.end());
    if (GetParam() == Index::Stored || GetParam() == Index::Reindexed) {
      log_.reset();  // stores the index
      if (GetParam() == Index::Reindexed) {
        // As a crash before the first flush leaves the file.
        sqlite::Database db(options.path);
        db.Exec("DELETE FROM terminal_blocks; DELETE FROM log_meta WHERE key = 'blocks_seq';"
                "UPDATE terminals SET last_seq = 0, last_arrival = 0, pos_seq = NULL");
      }
      log_.emplace(options, lines_.Sink());
    }
    queries_ = log_->OpenQueries();
  }

  /// Sequence numbers of A's records with record time in [from, to), in answer order.
  std::vector<std::uint64_t> Expected(UnixMs from, UnixMs to) const {
    std::vector<std::uint64_t> seqs;
    for (const auto& [t, s] : bySeqTime_)
      if (t >= from && t < to) seqs.push_back(s);
    return seqs;
  }
  static std::vector<std::uint64_t> Seqs(const std::vector<RecordRow>& rows) {
    std::vector<std::uint64_t> seqs;
    for (const RecordRow& r : rows) seqs.push_back(r.seq);
    return seqs;
  }

  test::TempDir dir_{"telvaro-history"};
  test::Lines lines_;
  std::optional<RecordLog> log_;
  std::unique_ptr<HistoryQueries> queries_;
  std::vector<std::pair<UnixMs, std::uint64_t>> bySeqTime_;  ///< A's records: (record time, seq)
};

TEST_P(HistoryQueriesTest, TimeWindowsAreHalfOpenAndOrderedByRecordTimeThenArrival) {
  HistoryQueries& q = *queries_;
  const struct {
    const char* name;
    const char* terminal;
    UnixMs from, to;
  } cases[] = {
      {"whole day", A, T0 - 86400000, T0 + 86400000},
      {"from is a record time: included", A, T0 + 100000, T0 + 150000},
      {"to is a record time: excluded", A, T0, T0 + 100000},
      {"both records of one time", A, T0 + 200000, T0 + 200001},
      {"the answer, by its arrival", A, T0 + 45000, T0 + 46000},
      {"empty window", A, T0 + 100000, T0 + 100000},
      {"window before every record", A, T0 - 100000, T0},
      {"unknown terminal", "999", T0 - 86400000, T0 + 86400000},
      {"a terminal's own records only", B, T0 - 1, T0 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HistoryPage page = q.Records({c.terminal, c.from, c.to, 1000, 0});
    EXPECT_FALSE(page.more);
    if (std::string_view(c.terminal) == A) {
      EXPECT_EQ(Seqs(page.rows), Expected(c.from, c.to));
    } else if (std::string_view(c.terminal) == B) {
      ASSERT_EQ(page.rows.size(), 1u);
      EXPECT_EQ(page.rows[0].terminal, B);
    } else {
      EXPECT_TRUE(page.rows.empty());
    }
  }
  // Late fixes sort by their record time, not their arrival.
  const HistoryPage day = q.Records({A, T0, T0 + 86400000, 1000, 0});
  ASSERT_EQ(day.rows.size(), 62u);
  EXPECT_TRUE(std::is_sorted(day.rows.begin(), day.rows.end(), [](const RecordRow& x, const RecordRow& y) {
    return std::pair(x.recordTime, x.seq) < std::pair(y.recordTime, y.seq);
  }));
  const auto late = std::find_if(day.rows.begin(), day.rows.end(),
                                 [](const RecordRow& r) { return r.recordTime == T0 + 100000; });
  ASSERT_NE(late, day.rows.end());
  EXPECT_GT(late->arrival, T0 + 700000);
  EXPECT_EQ(late[-1].recordTime, T0 + 90000);
  const auto answer = std::find_if(day.rows.begin(), day.rows.end(), [](const RecordRow& r) { return !r.text.empty(); });
  ASSERT_NE(answer, day.rows.end());
  EXPECT_EQ(answer->text, "VER 2.1");
  EXPECT_EQ(answer->recordTime, answer->arrival);
  EXPECT_FALSE(day.rows[0].io.empty());
}

TEST_P(HistoryQueriesTest, PagesJoinUpToTheWholeWindowWhateverTheLimit) {
  HistoryQueries& q = *queries_;
  const std::vector<std::uint64_t> all = Expected(T0, T0 + 86400000);
  for (std::size_t limit : {1u, 2u, 7u, 21u, 61u, 62u, 63u}) {
    SCOPED_TRACE(limit);
    HistoryQuery query{A, T0, T0 + 86400000, limit, 0};
    std::vector<std::uint64_t> joined;
    for (int pages = 0;; ++pages) {
      ASSERT_LT(pages, 100);
      const HistoryPage page = q.Records(query);
      ASSERT_LE(page.rows.size(), limit);
      for (const RecordRow& r : page.rows) joined.push_back(r.seq);
      if (!page.more) break;
      ASSERT_EQ(page.rows.size(), limit);
      query = NextPage(query, page);
    }
    EXPECT_EQ(joined, all);
  }
  // Out-of-range limits are brought into range rather than trusted.
  EXPECT_EQ(q.Records({A, T0, T0 + 86400000, 0, 0}).rows.size(), 1u);
  EXPECT_EQ(q.Records({A, T0, T0 + 86400000, 1u << 30, 0}).rows.size(), all.size());
}

TEST_P(HistoryQueriesTest, LastIsTheNewestFixAndTheLastRecordToArrive) {
  HistoryQueries& q = *queries_;
  const LastRecords a = q.Last(A);
  ASSERT_TRUE(a.position && a.record);
  EXPECT_EQ(a.position->recordTime, T0 + 590000);  // the newest fix, although older ones arrived after it
  EXPECT_EQ(a.position->lat, 55 + 59 * 0.001);
  EXPECT_FALSE(a.position->io.empty());  // read whole from the log
  EXPECT_EQ(a.record->recordTime, T0 + 190000);  // the late fix arrived last
  const LastRecords c = q.Last("C");
  EXPECT_FALSE(c.position);
  ASSERT_TRUE(c.record);
  EXPECT_FALSE(HasValidPosition(*c.record));
  const LastRecords none = q.Last("999");
  EXPECT_FALSE(none.position || none.record);
}

TEST_P(HistoryQueriesTest, PositionsOfTerminalsHeardFromSinceATime) {
  HistoryQueries& q = *queries_;
  const auto all = q.PositionsSince(T0 - 1);
  ASSERT_EQ(all.size(), 2u);  // C has no valid position
  EXPECT_EQ(all[0].terminal, A);
  EXPECT_EQ(all[0].recordTime, T0 + 590000);
  EXPECT_EQ(all[1].terminal, B);
  EXPECT_EQ(all[1].lat, 10);  // B's last record has no valid position: its last valid one counts
  // B was last heard from at T0+5.1 s, A long after.
  const auto recent = q.PositionsSince(T0 + 6000);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].terminal, A);
  EXPECT_TRUE(q.PositionsSince(T0 + 86400000).empty());
}

TEST_P(HistoryQueriesTest, APageRendersInEveryFormat) {
  HistoryQueries& q = *queries_;
  const HistoryPage page = q.Records({A, T0, T0 + 86400000, 1000, 0});
  const auto json = nlohmann::json::parse(RenderRecordsJson(page.rows, ""));
  EXPECT_EQ(json["records"].size(), page.rows.size());
  const auto geo = nlohmann::json::parse(RenderRecordsGeoJson(A, page.rows, ""));
  EXPECT_EQ(geo["features"].size(), page.rows.size() + 1);
  EXPECT_EQ(geo["features"][0]["geometry"]["coordinates"].size(), page.rows.size() - 1);  // not the answer
  const std::string gpx = RenderRecordsGpx(A, page.rows);
  EXPECT_EQ(std::count(gpx.begin(), gpx.end(), '\n'), static_cast<std::ptrdiff_t>(page.rows.size() - 1 + 5));
  const std::string csv = RenderRecordsCsv(page.rows);
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), static_cast<std::ptrdiff_t>(page.rows.size() + 1));
}

std::string IndexName(const ::testing::TestParamInfo<Index>& info) {
  static const char* const names[] = {"Memory", "Stored", "Mixed", "Reindexed"};
  return names[static_cast<int>(info.param)];
}
// A terminal's newer records wait in memory while its older ones are in a stored block
// that sorts first: both are answered. (Reading the stored block once dropped the
// records taken from memory before their turn.)
TEST(HistoryQueriesBlocks, RecordsInMemoryAfterAnEarlierStoredBlockAreAnswered) {
  test::TempDir dir{"telvaro-history"};
  test::Lines lines;
  RecordLogOptions options = test::TestOptions(dir);
  options.blockFlushInterval = std::chrono::hours(1);
  std::vector<std::uint64_t> all;
  {
    RecordLog log(options, lines.Sink());
    log.Start();
    for (int i = 0; i < 5; ++i) log.Append(test::Position(A, T0 + i * 1000, T0 + i * 1000 + 100, 55, 37));
    ASSERT_TRUE(log.Flush(Soon()));
  }  // the stop stores the block
  RecordLog log(options, lines.Sink());
  log.Start();
  for (int i = 5; i < 8; ++i) log.Append(test::Position(A, T0 + i * 1000, T0 + i * 1000 + 100, 55, 37));
  ASSERT_TRUE(log.Flush(Soon()));
  const HistoryPage page = log.OpenQueries()->Records({A, T0, T0 + 86400000, 1000, 0});
  std::vector<std::uint64_t> seqs;
  for (const RecordRow& r : page.rows) seqs.push_back(r.seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(lines.All().empty()) << ::testing::PrintToString(lines.All());
}

INSTANTIATE_TEST_SUITE_P(IndexPlaces, HistoryQueriesTest,
                         ::testing::Values(Index::Memory, Index::Stored, Index::Mixed, Index::Reindexed), IndexName);

}  // namespace
}  // namespace telvaro
