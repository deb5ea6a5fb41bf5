/*
 * Exercises RecordLog through a real file in a fresh directory: records appended and read back
 * through a cursor, the order kept under concurrent appends, what a restart keeps (sequence
 * numbers, the log's identity, cursor positions), how cursor waits wake, and the refusals when
 * opening. Each test builds its log from the fixture's TestOptions, whose short commit and prune
 * intervals let Flush and Eventually return quickly. Flush with a deadline is how a test knows its
 * records are committed before it reads the file apart from the log with Stored or a separate
 * database handle.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <stop_token>

#include "tests/recordlog/LogFixture.h"

namespace telvaro {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using test::Numbered;
using test::Soon;

// Gives each test its own temporary directory, a collector of operator log lines and options for
// records.db in that directory; a test changes options_ before it constructs a log from them.
class RecordLogTest : public ::testing::Test {
 protected:
  test::TempDir dir_{"telvaro-recordlog"};
  test::Lines lines_;
  RecordLogOptions options_ = test::TestOptions(dir_);
};

// Record k of the stream is built by Numbered(k), and sequence numbers start at 1 without gaps, so
// each stored record can be rebuilt from its own seq and compared.
TEST_F(RecordLogTest, RecordsComeBackInArrivalOrderByteForByte) {
  RecordLog log(options_, lines_.Sink());
  LogCursor cursor = log.OpenCursor("db", CursorStart::Oldest);
  // A histogram registered from outside must see exactly as many commit observations as the log's
  // own commitSeconds; the lambda below counts them by summing the bucket counts.
  Histogram registered(RecordLogMetrics::CommitBounds);
  log.SetCommitHistogram(&registered);
  log.Start();
  constexpr std::uint32_t N = 2500;
  for (std::uint32_t k = 1; k <= N; ++k) log.Append(Numbered(k));
  ASSERT_TRUE(log.Flush(Soon()));
  EXPECT_EQ(log.LastCommitted(), N);
  EXPECT_EQ(log.Metrics().appended.Value(), N);
  EXPECT_EQ(log.Metrics().committed.Value(), N);
  const auto commits = [](const Histogram& h) {
    std::uint64_t n = 0;
    for (std::uint64_t c : h.Counts()) n += c;
    return n;
  };
  EXPECT_GT(commits(registered), 0u);
  EXPECT_EQ(commits(registered), commits(log.Metrics().commitSeconds));

  std::vector<LoggedRecord> batch;
  std::uint64_t at = 0;
  for (;;) {
    // Read returns up to 333 records after `at`: seven full pages reach seq 2331, the eighth holds
    // the last 169, and the ninth comes back empty and ends the loop.
    cursor.Read(at, 333, batch);
    if (batch.empty()) break;
    for (const LoggedRecord& r : batch) {
      ASSERT_EQ(r.seq, at + 1);
      const TerminalRecord expected = Numbered(static_cast<std::uint32_t>(r.seq));
      // memcmp over RecordSize compares every byte of the fixed-size record, so any field the
      // stored image dropped or altered fails here.
      ASSERT_EQ(std::memcmp(&r.record.Rec, &expected.Rec, RecordSize), 0) << r.seq;
      ASSERT_EQ(r.record.dataFrame, expected.dataFrame) << r.seq;
      at = r.seq;
    }
  }
  EXPECT_EQ(at, N);
  // RecordId joins the 32-character LogId and the sequence number with a hyphen.
  EXPECT_EQ(log.RecordId(17), log.LogId() + "-17");
  EXPECT_EQ(log.LogId().size(), 32u);
  // A clean run writes no operator line.
  EXPECT_TRUE(lines_.All().empty());
}

// Each thread tags its records with its index in Param and a running counter in EventValue;
// however the threads interleave in the file, each thread's records must appear with counters 0,
// 1, 2 and so on.
TEST_F(RecordLogTest, AppendsFromManyThreadsKeepEachThreadsOrder) {
  RecordLog log(options_, lines_.Sink());
  log.Start();
  constexpr int Threads = 4, PerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < PerThread; ++i) {
        TerminalRecord m = test::Answer("1", 1704067200000, "x");
        m.Rec.Param = t;
        m.Rec.EventValue = i;
        log.Append(m);
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(log.Flush(Soon()));
  std::vector<int> next(Threads, 0);
  const auto stored = test::Stored(options_.path);
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(Threads * PerThread));
  // next[t] is the counter expected next from thread t, so a record that overtook an earlier one
  // of its own thread fails here.
  for (const LoggedRecord& r : stored) EXPECT_EQ(r.record.Rec.EventValue, next[r.record.Rec.Param]++);
}

TEST_F(RecordLogTest, NumbersIdentityAndCursorsOutliveARestart) {
  std::string id;
  {
    RecordLog log(options_, lines_.Sink());
    LogCursor cursor = log.OpenCursor("stream", CursorStart::Oldest);
    log.Start();
    for (std::uint32_t k = 1; k <= 50; ++k) log.Append(Numbered(k));
    ASSERT_TRUE(log.Flush(Soon()));
    cursor.Advance(30);
    cursor.Advance(20);  // never back
    EXPECT_EQ(cursor.Position(), 30u);
    cursor.Advance(1000);  // never past what is committed
    EXPECT_EQ(cursor.Position(), 50u);
    // A move back after the clamp to 50 is ignored, so the position stored by the clean stop is
    // 50, not 30.
    cursor.Advance(30);
    id = log.LogId();
  }  // a clean stop stores the cursor's last move
  RecordLog log(options_, lines_.Sink());
  EXPECT_EQ(log.LogId(), id);
  EXPECT_EQ(log.LastCommitted(), 50u);
  // Both cursors sit at 50: "stream" where it was before the restart, "late" at the end of the
  // log.
  LogCursor cursor = log.OpenCursor("stream", CursorStart::End);
  EXPECT_EQ(cursor.Position(), 50u);
  LogCursor late = log.OpenCursor("late", CursorStart::End);
  EXPECT_EQ(late.Position(), 50u);
  log.Start();
  log.Append(Numbered(51));
  ASSERT_TRUE(log.Flush(Soon()));
  EXPECT_EQ(log.LastCommitted(), 51u);
  // Lag is the last committed seq minus the cursor's position: 51 - 50 = 1.
  EXPECT_EQ(cursor.Lag(), 1u);
  std::vector<LoggedRecord> batch;
  late.Read(late.Position(), 10, batch);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].seq, 51u);

  // Once flushed, the removed cursor's row is gone from the file, so the names left concatenate to
  // "stream" alone.
  log.RemoveCursor("late");
  ASSERT_TRUE(log.Flush(Soon()));
  sqlite::Database db = OpenLogForReading(options_.path);
  sqlite::Statement names(db, "SELECT group_concat(name) FROM cursors");
  auto q = names.Bind();
  ASSERT_TRUE(q.Step());
  EXPECT_EQ(q.ColumnBytes(0), "stream");
}

// After pruning has emptied the file, reopening still reports 20 as the last committed seq, and
// the next record gets 21 instead of starting again at 1.
TEST_F(RecordLogTest, NumbersAreNeverReusedAfterEveryRecordWasPruned) {
  options_.keepDays = 30;  // the test's records are from 2024: all of them are pruned
  {
    RecordLog log(options_, lines_.Sink());
    log.Start();
    for (std::uint32_t k = 1; k <= 20; ++k) log.Append(Numbered(k));
    ASSERT_TRUE(log.Flush(Soon()));
    ASSERT_TRUE(Eventually([&] { return log.Metrics().pruned.Value() == 20; }));
  }
  RecordLog log(options_, lines_.Sink());
  EXPECT_EQ(log.LastCommitted(), 20u);
  log.Start();
  // Its time is set to now so that keepDays of 30 does not prune it before the file is read.
  TerminalRecord fresh = test::Answer("1", 0, "now");
  fresh.Rec.RecTime = NowLocal();
  log.Append(fresh);
  ASSERT_TRUE(log.Flush(Soon()));
  const auto stored = test::Stored(options_.path);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].seq, 21u);
}

// Wait(after, deadline) returns true once a record past `after` is committed and false when the
// deadline passes or its stop token is requested.
TEST_F(RecordLogTest, AForwarderIsWokenByACommitAndByItsStop) {
  RecordLog log(options_, lines_.Sink());
  LogCursor cursor = log.OpenCursor("db", CursorStart::End);
  log.Start();
  EXPECT_FALSE(cursor.Wait(0, std::chrono::steady_clock::now()));  // nothing committed, deadline passed

  // Started before the append, this waiter returns true only if the commit of record 1 wakes it
  // within the 30 s limit.
  auto woken = std::async(std::launch::async, [&] { return cursor.Wait(0, Soon()); });
  log.Append(Numbered(1));
  EXPECT_TRUE(woken.get());
  EXPECT_TRUE(cursor.Wait(0, std::chrono::steady_clock::now()));  // already there

  std::stop_source stop;
  // Nothing past seq 1 is ever appended, so only the stop request can end this wait, and its false
  // result tells a stop from a commit.
  auto stopped = std::async(std::launch::async, [&] { return cursor.Wait(1, Soon(), stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
}

// The first log holds the file while `second` is constructed; that constructor must throw a
// runtime_error whose message names the lock.
TEST_F(RecordLogTest, ASecondWriterOfTheSameFileIsRefused) {
  RecordLog log(options_, lines_.Sink());
  try {
    RecordLog second(options_, lines_.Sink());
    FAIL() << "opened twice";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("locked by another process"), std::string::npos) << e.what();
  }
}

// A file whose records table has another shape makes the constructor throw instead of reusing it;
// opening a missing file for reading throws and does not create it.
TEST_F(RecordLogTest, AFileThatIsNoLogIsReportedNotOverwritten) {
  {
    sqlite::Database other(options_.path);
    other.Exec("CREATE TABLE records (x)");
  }
  EXPECT_THROW(RecordLog(options_, lines_.Sink()), std::runtime_error);
  EXPECT_THROW(OpenLogForReading(dir_.path() + "/missing.db"), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/missing.db"));
}

}  // namespace
}  // namespace telvaro
