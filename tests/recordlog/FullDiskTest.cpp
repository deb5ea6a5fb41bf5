#include <gtest/gtest.h>

#include <cstring>

#include "tests/recordlog/FullDiskVfs.h"
#include "tests/recordlog/LogFixture.h"

namespace telvaro {
namespace {

using test::Eventually;
using test::Numbered;
using test::Soon;

/// A log on a file system that fills up on demand, with a small intake bound so that
/// a few hundred records stall it.
class FullDisk : public ::testing::Test {
 protected:
  FullDisk() {
    test::InstallFullDiskVfs();
    options_.stallBytes = 64 << 10;
    options_.resumeBytes = 32 << 10;
    options_.stopRetryLimit = std::chrono::milliseconds(300);
  }
  ~FullDisk() override { test::SetDiskFull(false); }

  /// The stall hook's calls, in order.
  std::vector<bool> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  RecordLog::StallHook Hook() {
    return [this](bool stalled) {
      std::lock_guard lock(mutex_);
      calls_.push_back(stalled);
    };
  }

  test::TempDir dir_{"telvaro-fulldisk"};
  test::Lines lines_;
  RecordLogOptions options_ = test::TestOptions(dir_);
  std::mutex mutex_;
  std::vector<bool> calls_;
};

// The disk fills up under traffic: the writer keeps the records and retries, the
// intake passes its bound and stalls; once there is room again everything is written,
// in order, once, and the intake resumes.
TEST_F(FullDisk, StallsKeepsEveryRecordAndResumesWhenThereIsRoomAgain) {
  RecordLog log(options_, lines_.Sink());
  log.SetStallHook(Hook());
  log.Start();
  std::uint32_t k = 0;
  while (k < 10) log.Append(Numbered(++k));  // under the bound
  ASSERT_TRUE(log.Flush(Soon()));
  ASSERT_TRUE(Calls().empty());

  test::SetDiskFull(true);
  while (!log.Stalled()) {
    log.Append(Numbered(++k));
    ASSERT_LT(k, 100000u) << "never stalled";
  }
  // Appending goes on while stalled (what producers had already read): nothing drops.
  for (int i = 0; i < 300; ++i) log.Append(Numbered(++k));
  ASSERT_TRUE(Eventually([&] { return log.Metrics().writeFailures.Value() >= 2; }));
  EXPECT_EQ(Calls(), std::vector<bool>{true});
  EXPECT_EQ(lines_.Count("Record log stalled: "), 1u);
  EXPECT_EQ(lines_.Count("Record log cannot write " + options_.path), 1u);  // once, not per retry
  EXPECT_LT(log.LastCommitted(), k);

  test::SetDiskFull(false);
  ASSERT_TRUE(log.Flush(Soon()));
  EXPECT_FALSE(log.Stalled());
  EXPECT_EQ(Calls(), (std::vector<bool>{true, false}));
  EXPECT_EQ(lines_.Count("Record log resumed"), 1u);
  EXPECT_EQ(lines_.Count("Record log writes " + options_.path + " again"), 1u);
  EXPECT_GT(log.StalledSeconds(), 0);
  EXPECT_EQ(log.HeldBytes(), 0u);

  const auto stored = test::Stored(options_.path);
  ASSERT_EQ(stored.size(), k);
  for (std::uint32_t i = 0; i < k; ++i) {
    ASSERT_EQ(stored[i].seq, i + 1);
    const TerminalRecord expected = Numbered(i + 1);
    ASSERT_EQ(std::memcmp(&stored[i].record.Rec, &expected.Rec, RecordSize), 0) << i + 1;
  }
}

// A log that stalls again soon after it resumed tells the hook every time, but the
// operator once a minute.
TEST_F(FullDisk, StallsInQuickSuccessionHaveOneLine) {
  RecordLog log(options_, lines_.Sink());
  log.SetStallHook(Hook());
  log.Start();
  std::uint32_t k = 0;
  for (int round = 0; round < 2; ++round) {
    test::SetDiskFull(true);
    while (!log.Stalled()) log.Append(Numbered(++k));
    test::SetDiskFull(false);
    ASSERT_TRUE(log.Flush(Soon()));
  }
  EXPECT_EQ(Calls(), (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(lines_.Count("Record log stalled"), 1u);
  EXPECT_EQ(lines_.Count("Record log resumed"), 1u);
  EXPECT_EQ(test::Stored(options_.path).size(), k);
}

// A cursor move made while the disk is full is stored once it can be.
TEST_F(FullDisk, CursorMovesWaitForRoomToo) {
  {
    RecordLog log(options_, lines_.Sink());
    LogCursor cursor = log.OpenCursor("db", CursorStart::Oldest);
    log.Start();
    for (std::uint32_t k = 1; k <= 10; ++k) log.Append(Numbered(k));
    ASSERT_TRUE(log.Flush(Soon()));
    test::SetDiskFull(true);
    cursor.Advance(7);
    EXPECT_FALSE(log.Flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
    test::SetDiskFull(false);
    ASSERT_TRUE(log.Flush(Soon()));
  }
  RecordLog log(options_, lines_.Sink());
  EXPECT_EQ(log.OpenCursor("db", CursorStart::End).Position(), 7u);
}

// A stop while the disk stays full gives up after its limit and says what was lost,
// instead of hanging or claiming success.
TEST_F(FullDisk, AStopThatCannotWriteSaysHowManyRecordsItLost) {
  {
    RecordLog log(options_, lines_.Sink());
    log.Start();
    log.Append(Numbered(1));
    ASSERT_TRUE(log.Flush(Soon()));
    test::SetDiskFull(true);
    for (std::uint32_t k = 2; k <= 6; ++k) log.Append(Numbered(k));
    log.Stop();
  }
  EXPECT_EQ(lines_.Count("Record log: 5 records could not be written before the shutdown"), 1u);
  test::SetDiskFull(false);
  EXPECT_EQ(test::Stored(options_.path).size(), 1u);
}

}  // namespace
}  // namespace telvaro
