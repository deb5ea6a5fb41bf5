// The record queue between producers and its one consumer: order, bounds, and waits
// that miss no record whenever it comes.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "base/Worker.h"
#include "queues/RecordQueue.h"

namespace telvaro {
namespace {

using namespace std::chrono_literals;

constexpr auto Patience = 10s;

TerminalRecord Numbered(int producer, int n) {
  TerminalRecord r;
  r.Rec.Param = producer;
  r.Rec.Event = n;
  return r;
}

std::vector<int> Events(const std::vector<TerminalRecord>& records) {
  std::vector<int> out;
  for (const auto& r : records) out.push_back(r.Rec.Event);
  return out;
}

TEST(RecordQueue, AddsSayWhetherTheyFoundItEmptyAndTheBoundDropsTheOldest) {
  RecordQueue q;
  EXPECT_TRUE(q.Add(Numbered(0, 1), RecordQueue::Wake::Later));
  EXPECT_FALSE(q.Add(Numbered(0, 2), RecordQueue::Wake::Later));
  EXPECT_FALSE(q.AddBounded(Numbered(0, 3), 3));
  EXPECT_FALSE(q.AddBounded(Numbered(0, 4), 3));  // the 1 goes
  EXPECT_FALSE(q.AddBounded(Numbered(0, 5), 3));  // the 2 goes
  EXPECT_EQ(q.TakeDropped(), 2u);
  EXPECT_EQ(q.TakeDropped(), 0u) << "counted once";

  std::vector<TerminalRecord> taken;
  q.Take(taken, 2);
  EXPECT_EQ(Events(taken), (std::vector<int>{3, 4}));
  q.Requeue(taken);
  EXPECT_TRUE(taken.empty());
  q.Add(Numbered(0, 6));
  q.TakeAll(taken);
  EXPECT_EQ(Events(taken), (std::vector<int>{3, 4, 5, 6})) << "put back ahead of what came since";
  EXPECT_TRUE(q.AddBounded(Numbered(0, 7), 3)) << "emptied by the take";
}

// Adds, bounded adds, takes of every size and records put back, in a long random run
// against a plain list: the queue holds the same records in the same order throughout,
// however its storage is cut.
TEST(RecordQueue, AnyMixOfOperationsKeepsTheRecordsOfAPlainList) {
  RecordQueue q;
  std::deque<int> model;
  std::size_t droppedByModel = 0;
  std::mt19937 rng(12345);
  std::vector<TerminalRecord> taken, kept;  // `kept` reused across takes, as consumers do
  int next = 0;
  for (int step = 0; step < 2000; ++step) {
    switch (rng() % 6) {
      case 0:
      case 1:
        for (int k = static_cast<int>(rng() % 300); k > 0; --k) {
          EXPECT_EQ(q.Add(Numbered(0, next), RecordQueue::Wake::Later), model.empty());
          model.push_back(next++);
        }
        break;
      case 2: {
        const std::size_t limit = 1 + rng() % 700;
        q.AddBounded(Numbered(0, next), limit, RecordQueue::Wake::Later);
        while (model.size() >= limit) {
          model.pop_front();
          ++droppedByModel;
        }
        model.push_back(next++);
        break;
      }
      case 3:
      case 4: {
        const std::size_t max = rng() % 3 == 0 ? SIZE_MAX : rng() % 400;
        q.Take(kept, max);
        std::vector<int> want(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(std::min(max, model.size())));
        ASSERT_EQ(Events(kept), want) << "step " << step;
        model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(want.size()));
        break;
      }
      case 5: {
        // A consumer whose work failed puts back what it took last, ahead of the rest.
        q.Take(taken, rng() % 500);
        const auto back = Events(taken);
        model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(back.size()));
        q.Requeue(taken);
        EXPECT_TRUE(taken.empty());
        model.insert(model.begin(), back.begin(), back.end());
        break;
      }
    }
    ASSERT_EQ(q.Size(), model.size()) << "step " << step;
  }
  EXPECT_EQ(q.TakeDropped(), droppedByModel);
  q.TakeAll(taken);
  EXPECT_EQ(Events(taken), std::vector<int>(model.begin(), model.end()));
}

TEST(RecordQueue, WaitForRecordsReturnsAtOnceWhileRecordsWait) {
  RecordQueue q;
  std::stop_source stop;
  EXPECT_FALSE(q.WaitForRecords(stop.get_token(), RecordQueue::Clock::now()));
  q.Add(Numbered(0, 1), RecordQueue::Wake::Later);  // not woken: the records are still seen
  EXPECT_TRUE(q.WaitForRecords(stop.get_token(), RecordQueue::Clock::now() + 1h));
}

TEST(RecordQueue, WakeUpWaitEndsOnAWakeUpOrAStopAndNotOnAddsToAFullQueue) {
  RecordQueue q;
  std::stop_source stop;
  q.Add(Numbered(0, 1));
  ASSERT_TRUE(q.WaitForWakeUp(stop.get_token(), RecordQueue::Clock::now()));  // the add's wake-up
  q.Add(Numbered(0, 2));  // the queue was not empty: no wake-up
  EXPECT_FALSE(q.WaitForWakeUp(stop.get_token(), RecordQueue::Clock::now()));
  q.WakeConsumer();
  EXPECT_TRUE(q.WaitForWakeUp(stop.get_token(), RecordQueue::Clock::now()));

  auto waited = std::async(std::launch::async, [&] { return q.WaitForWakeUp(stop.get_token(), RecordQueue::Clock::now() + 1h); });
  stop.request_stop();
  ASSERT_EQ(waited.wait_for(Patience), std::future_status::ready);
  EXPECT_FALSE(waited.get());
}

// A consumer that waits an hour whenever it finds the queue empty gets every record of
// several producers at once, in each producer's order: no add between its look and its
// wait can leave it asleep, with the wake-up at once or after a batch.
TEST(RecordQueue, ConsumerMissesNoRecordOfManyProducers) {
  constexpr int Producers = 4, PerProducer = 5000, Batch = 10;
  RecordQueue q;
  std::array<std::atomic<int>, Producers> next{};
  std::atomic<int> taken{0}, outOfOrder{0};
  Worker consumer;
  consumer.Start("consumer", [&](std::stop_token stop) {
    std::vector<TerminalRecord> batch;
    while (!stop.stop_requested()) {
      if (!q.WaitForRecords(stop, RecordQueue::Clock::now() + 1h)) continue;
      for (q.Take(batch, 64); !batch.empty(); q.Take(batch, 64)) {
        for (const auto& r : batch)
          if (next[static_cast<std::size_t>(r.Rec.Param)]++ != r.Rec.Event) ++outOfOrder;
        taken += static_cast<int>(batch.size());
      }
      q.Pace(stop);
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < Producers; ++p)
    producers.emplace_back([&q, p] {
      for (int n = 0; n < PerProducer; n += Batch) {
        // Half the producers wake per record, the others once per batch, as connections do.
        if (p % 2 == 0) {
          for (int k = n; k < n + Batch; ++k) q.Add(Numbered(p, k));
        } else {
          bool owed = false;
          for (int k = n; k < n + Batch; ++k) owed |= q.Add(Numbered(p, k), RecordQueue::Wake::Later);
          if (owed) q.WakeConsumer();
        }
        if (n % 500 == 0) std::this_thread::sleep_for(1ms);  // let the consumer find it empty now and then
      }
    });
  for (auto& t : producers) t.join();
  const auto deadline = std::chrono::steady_clock::now() + Patience;
  while (taken < Producers * PerProducer && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  const int beforeStop = taken;  // the stop request wakes the consumer too
  consumer.Stop();
  EXPECT_EQ(beforeStop, Producers * PerProducer);
  EXPECT_EQ(outOfOrder, 0);
}

}  // namespace
}  // namespace telvaro
