#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "recordlog/LogIntake.h"
#include "records/RecordImageCodec.h"
#include "tests/support/SampleRecords.h"

namespace telvaro {
namespace {

// Appenders and the writer change the state from different threads at once; the hook
// must still hear true and false in turn, and its last word must be the state as it is.
TEST(LogIntake, StallAndResumeAlternateUnderConcurrentAppendsAndCommits) {
  const TerminalRecord record = test::Answer("1", 1704067200000, "x");
  LogBatch one;
  const std::size_t entry = one.Add(ColumnsOf(record.Rec, false, 0), PackRecordImage(record.Rec));
  LogIntake intake(entry * 40, entry * 20);
  std::mutex mutex;
  std::vector<bool> calls;
  intake.SetHook([&](bool stalled) {
    std::lock_guard lock(mutex);
    calls.push_back(stalled);
  });

  constexpr int Appenders = 4, PerAppender = 20000;
  std::atomic<int> running{Appenders};
  std::vector<std::thread> threads;
  for (int t = 0; t < Appenders; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < PerAppender; ++i) intake.Add(record, 0);
      --running;
    });
  // The writer starts late, so the intake stalls at least once.
  while (intake.Added() < 100) std::this_thread::yield();
  std::size_t taken = 0;
  LogBatch batch;
  while (running > 0 || intake.HeldBytes() > 0) {
    intake.WaitForWork(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
    intake.TakeAll(batch);
    taken += batch.Size();
    std::size_t bytes = 0;
    for (const LogEntry& e : batch.Entries()) bytes += e.Bytes();
    batch.Clear();
    intake.Release(bytes);
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(taken, static_cast<std::size_t>(Appenders * PerAppender));
  EXPECT_EQ(intake.Added(), static_cast<std::uint64_t>(Appenders * PerAppender));
  EXPECT_FALSE(intake.Stalled());
  std::lock_guard lock(mutex);
  EXPECT_GE(calls.size(), 2u);
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], i % 2 == 0) << i;
  EXPECT_EQ(calls.size() % 2, 0u);  // ends resumed
}

}  // namespace
}  // namespace telvaro
