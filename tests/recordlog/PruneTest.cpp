#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "tests/recordlog/LogFixture.h"

namespace telvaro {
namespace {

using test::Eventually;
using test::Soon;

constexpr UnixMs Day = 86400000;

UnixMs NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

/// Bytes of the file's used pages, read apart from the log.
std::uint64_t UsedBytes(const std::string& path) {
  sqlite::Database db = OpenLogForReading(path);
  auto read = [&](const char* pragma) {
    sqlite::Statement s(db, pragma);
    auto q = s.Bind();
    return q.Step() ? static_cast<std::uint64_t>(q.ColumnInt(0)) : 0;
  };
  return (read("PRAGMA page_count") - read("PRAGMA freelist_count")) * read("PRAGMA page_size");
}

/// A dense record (about 2.7 KB stored) that arrived `ageDays` ago, from one of a few terminals.
TerminalRecord Aged(std::uint32_t k, int ageDays) {
  TerminalRecord m = test::Random(k, true);
  m.Rec.ID.assign("35630704244" + std::to_string(1000 + k % 5));
  m.Rec.RecTime = test::LocalDateTimeOf(NowMs() - ageDays * Day - 1000);
  return m;
}

class PruneTest : public ::testing::Test {
 protected:
  /// A first session that keeps everything: `old` records from 40 days ago, then
  /// `young` ones from today, and the cursor "fwd" at `cursor` when there is one.
  void Fill(int old, int young, std::optional<std::uint64_t> cursor) {
    RecordLogOptions o = test::TestOptions(dir_);
    RecordLog log(o, lines_.Sink());
    std::optional<LogCursor> fwd;
    if (cursor) fwd.emplace(log.OpenCursor("fwd", CursorStart::Oldest));
    log.Start();
    std::uint32_t k = 0;
    for (int i = 0; i < old; ++i) log.Append(Aged(++k, 40));
    for (int i = 0; i < young; ++i) log.Append(Aged(++k, 0));
    ASSERT_TRUE(log.Flush(Soon()));
    if (cursor) fwd->Advance(*cursor);
    ASSERT_TRUE(log.Flush(Soon()));
  }

  /// The sequence numbers the file holds: first and last, and whether they are one run.
  struct Held {
    std::uint64_t first = 0, last = 0;
    bool run = true;
  };
  Held Holds() const {
    Held h;
    const auto stored = test::Stored(path_);
    if (stored.empty()) return h;
    h.first = stored.front().seq;
    h.last = stored.back().seq;
    h.run = h.last - h.first + 1 == stored.size();
    return h;
  }

  test::TempDir dir_{"telvaro-prune"};
  test::Lines lines_;
  const std::string path_ = test::TestOptions(dir_).path;
};

TEST_F(PruneTest, ByAgeKeepsWhatAForwarderHasNotPassed) {
  const struct {
    const char* name;
    std::optional<std::uint64_t> cursor;
    std::uint64_t first;  ///< the oldest record left
  } cases[] = {
      {"no forwarder", std::nullopt, 121},
      {"forwarder past every old record", 150, 121},
      {"forwarder among the old records", 50, 51},
      {"forwarder before any record", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Empty();
    Fill(120, 30, c.cursor);
    RecordLogOptions o = test::TestOptions(dir_);
    o.keepDays = 30;
    o.pruneBatch = 25;  // several steps
    RecordLog log(o, lines_.Sink());
    log.Start();
    ASSERT_TRUE(Eventually([&] { return log.Metrics().pruned.Value() == c.first - 1; }));
    // Another round of steps removes nothing more.
    const auto before = log.Metrics().pruned.Value();
    std::this_thread::sleep_for(o.pruneInterval * 4);
    log.Stop();
    EXPECT_EQ(log.Metrics().pruned.Value(), before);
    const Held h = Holds();
    EXPECT_EQ(h.first, c.first);
    EXPECT_EQ(h.last, 150u);
    EXPECT_TRUE(h.run);
    EXPECT_EQ(log.Metrics().prunedUndelivered.Value(), 0u);
  }
}

TEST_F(PruneTest, BySizeDeliveredRecordsFirstThenOnlyWhatTheCapForces) {
  constexpr std::uint64_t Cap = 256 << 10;  // about a third of the 300 records
  const struct {
    const char* name;
    std::optional<std::uint64_t> cursor;
  } cases[] = {
      {"no forwarder", std::nullopt},
      {"forwarder at the end", 300},
      {"forwarder half way", 150},
      {"forwarder at the start", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Empty();
    Fill(0, 300, c.cursor);
    RecordLogOptions o = test::TestOptions(dir_);
    o.maxSizeBytes = Cap;
    o.pruneBatch = 20;
    test::Lines lines;
    RecordLog log(o, lines.Sink());
    log.Start();
    ASSERT_TRUE(Eventually([&] { return UsedBytes(path_) <= Cap; }));
    const std::uint64_t delivered = c.cursor.value_or(300);
    // The forced line comes with the first step that forces nothing more.
    if (Holds().first - 1 > delivered) {
      ASSERT_TRUE(Eventually([&] { return lines.Count("Record log over its size limit") > 0; }));
    }
    log.Stop();
    const Held h = Holds();
    EXPECT_TRUE(h.run);
    EXPECT_EQ(h.last, 300u);
    EXPECT_GT(UsedBytes(path_), Cap / 2) << "pruned far past the cap";
    const std::uint64_t removed = h.first - 1;
    EXPECT_EQ(log.Metrics().pruned.Value(), removed);
    const std::uint64_t undelivered = removed > delivered ? removed - delivered : 0;
    EXPECT_EQ(log.Metrics().prunedUndelivered.Value(), undelivered);
    if (undelivered > 0) {
      EXPECT_EQ(lines.Count("Record log over its size limit: removed " + std::to_string(undelivered) +
                            " records that forwarders had not delivered"),
                1u);
    } else {
      EXPECT_EQ(lines.Count("Record log over its size limit"), 0u);
    }
  }
}

// Under a size cap the file reuses the pages pruning frees instead of growing.
TEST_F(PruneTest, TheFileStaysNearItsCapUnderSteadyTraffic) {
  RecordLogOptions o = test::TestOptions(dir_);
  o.maxSizeBytes = 512 << 10;
  o.pruneBatch = 50;
  RecordLog log(o, lines_.Sink());
  log.Start();
  std::uint32_t k = 0;
  std::uint64_t largest = 0;
  for (int round = 0; round < 20; ++round) {  // about 14 times the cap in all
    for (int i = 0; i < 100; ++i) log.Append(Aged(++k, 0));
    ASSERT_TRUE(log.Flush(Soon()));
    ASSERT_TRUE(Eventually([&] { return UsedBytes(o.path) <= o.maxSizeBytes; }));
    largest = std::max<std::uint64_t>(largest, std::filesystem::file_size(o.path));
  }
  // One round (about 270 KB) may land on top of the cap before it is pruned.
  EXPECT_LT(largest, o.maxSizeBytes + (400u << 10));
  EXPECT_EQ(Holds().last, k);
}

TEST_F(PruneTest, TerminalsWithoutRecordsLeftAreForgottenWithThem) {
  {
    RecordLog log(test::TestOptions(dir_), lines_.Sink());
    log.Start();
    log.Append(test::Position("111", NowMs() - 40 * Day, NowMs() - 40 * Day, 1, 2));
    log.Append(test::Position("222", NowMs() - 40 * Day, NowMs() - 40 * Day, 1, 2));
    log.Append(test::Position("222", NowMs() - 1000, NowMs() - 1000, 3, 4));
    ASSERT_TRUE(log.Flush(Soon()));
  }
  RecordLogOptions o = test::TestOptions(dir_);
  o.keepDays = 30;
  RecordLog log(o, lines_.Sink());
  log.Start();
  ASSERT_TRUE(Eventually([&] { return log.Metrics().pruned.Value() == 2; }));
  log.Stop();
  const auto q = log.OpenQueries();
  EXPECT_FALSE(q->Last("111").record);
  EXPECT_FALSE(q->Last("111").position);
  ASSERT_TRUE(q->Last("222").position);
  EXPECT_EQ(q->Last("222").position->lat, 3);
  const auto positions = q->PositionsSince(0);
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].terminal, "222");
}

}  // namespace
}  // namespace telvaro
