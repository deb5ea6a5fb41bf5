// The central database writer fed from the record log: the records of data frames
// reach its queue in order and within the feeder's bound, the cursor passes only what
// the writer reported stored, and after a restart the rest comes again.

#include <gtest/gtest.h>

#include <vector>

#include "dbwriter/LogDbFeeder.h"
#include "tests/recordlog/LogFixture.h"

namespace telvaro {
namespace {

using test::Eventually;
using test::Numbered;
using test::Soon;

/// Record `k` of the tests' stream; three in four come from data frames.
TerminalRecord Record(std::uint32_t k) {
  TerminalRecord m = Numbered(k);
  m.dataFrame = k % 4 != 0;
  return m;
}

class LogDbFeederTest : public ::testing::Test {
 protected:
  /// A log at the fixture's path holding records 1..n.
  std::unique_ptr<RecordLog> LogWith(std::uint32_t n) {
    auto log = std::make_unique<RecordLog>(test::TestOptions(dir_), lines_.Sink());
    log->Start();
    for (std::uint32_t k = 1; k <= n; ++k) log->Append(Record(k));
    EXPECT_TRUE(log->Flush(Soon()));
    return log;
  }

  /// Plays the writer: takes what the queue holds, at most `max` a transaction, checks
  /// that each is the next record for the database after `k`, and reports it stored,
  /// until `count` were stored. The numbers of the records stored.
  std::vector<std::int32_t> Write(LogDbFeeder& feeder, std::size_t count, std::size_t max = 700) {
    std::vector<std::int32_t> stored;
    std::vector<TerminalRecord> batch;
    while (stored.size() < count) {
      if (!Eventually([&] { return queue_.Size() > 0; })) {
        ADD_FAILURE() << "the feeder stopped after " << stored.size() << " records";
        break;
      }
      EXPECT_LE(feeder.InFlight(), LogDbFeeder::HighWater);
      queue_.Take(batch, std::min(max, count - stored.size()));
      for (const TerminalRecord& m : batch) {
        EXPECT_TRUE(m.dataFrame);
        stored.push_back(m.Rec.EventValue);
      }
      feeder.Stored(batch.size());
    }
    return stored;
  }

  /// The numbers of the records of data frames among 1..n, after `after`.
  static std::vector<std::int32_t> DataRecords(std::int32_t after, std::int32_t n) {
    std::vector<std::int32_t> out;
    for (std::int32_t k = after + 1; k <= n; ++k)
      if (k % 4 != 0) out.push_back(k);
    return out;
  }

  test::TempDir dir_{"telvaro-logdb"};
  test::Lines lines_;
  OperatorLog oplog_;
  RecordQueue queue_;
};

TEST_F(LogDbFeederTest, HandsOverTheDataRecordsInOrderAndTheCursorFollowsTheWriter) {
  constexpr std::uint32_t N = 9000;  // several times the feeder's bound
  auto log = LogWith(N);
  LogDbFeeder feeder(log->OpenCursor("database", CursorStart::Oldest), queue_, oplog_);
  feeder.Start();
  const std::vector<std::int32_t> expected = DataRecords(0, N);
  EXPECT_EQ(Write(feeder, expected.size()), expected);
  // The last record is not for the database: the cursor passes it without the writer.
  EXPECT_TRUE(Eventually([&] { return feeder.Lag() == 0; })) << feeder.Lag();
  feeder.Stop();
  EXPECT_EQ(queue_.Size(), 0u);
}

TEST_F(LogDbFeederTest, WhatTheWriterDidNotStoreComesAgainAfterARestart) {
  constexpr std::uint32_t N = 3000;
  {
    auto log = LogWith(N);
    LogDbFeeder feeder(log->OpenCursor("database", CursorStart::Oldest), queue_, oplog_);
    feeder.Start();
    // 100 stored; the writer took 50 more and ended before their transaction.
    ASSERT_EQ(Write(feeder, 100), DataRecords(0, 133));
    std::vector<TerminalRecord> lost;
    ASSERT_TRUE(Eventually([&] { return queue_.Size() >= 50; }));
    queue_.Take(lost, 50);
    feeder.Stop();
    queue_.Clear();
    ASSERT_TRUE(log->Flush(Soon()));
    log->Stop();
  }
  // After the restart the cursor is where the stored ones ended, whatever start a new
  // cursor would have had.
  auto log = std::make_unique<RecordLog>(test::TestOptions(dir_), lines_.Sink());
  log->Start();
  LogDbFeeder feeder(log->OpenCursor("database", CursorStart::End), queue_, oplog_);
  feeder.Start();
  const std::vector<std::int32_t> rest = DataRecords(133, N);
  EXPECT_EQ(Write(feeder, rest.size()), rest);
  EXPECT_TRUE(lines_.All().empty()) << ::testing::PrintToString(lines_.All());
}

}  // namespace
}  // namespace telvaro
