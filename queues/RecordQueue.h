#pragma once
// A record queue between producers (the connections, the stream's feeders) and the one
// consumer that drains it (the database writer, the data channel, the stream
// publisher): a lock-protected list of record copies, oldest first, that its consumer
// waits on. Start-up makes the queues and hands them to both sides.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/Wakeup.h"
#include "records/TerminalRecord.h"

namespace telvaro {

class RecordQueue {
 public:
  using Clock = Wakeup::Clock;

  /// When an add wakes the consumer.
  enum class Wake {
    Now,    ///< at once, when the queue was empty
    Later,  ///< the caller calls WakeConsumer() once its batch is added
  };

  /// Adds a copy of `m`; true when the queue was empty before. With Wake::Later a
  /// caller that gets true owes the consumer one WakeConsumer().
  bool Add(const TerminalRecord& m, Wake wake = Wake::Now);
  /// Adds `m`, dropping the oldest records first when `limit` (0: none) would be
  /// passed, and counts the drops for TakeDropped; returns as Add.
  bool AddBounded(TerminalRecord m, std::size_t limit, Wake wake = Wake::Now);
  /// Wakes the consumer: after adds with Wake::Later, or when it has something other
  /// than records to look at.
  void WakeConsumer() { wakeup_.Ring(); }

  /// The number of records AddBounded dropped since the last call.
  std::size_t TakeDropped();

  /// Moves up to `max` of the oldest records, in order, into `out` (cleared first). A
  /// batch that fits is handed over as it is, and `out`'s memory is kept for later adds,
  /// so a consumer that takes its batches into one vector costs no allocation.
  void Take(std::vector<TerminalRecord>& out, std::size_t max);
  /// Moves every queued record, oldest first, into `out` (which is cleared first).
  void TakeAll(std::vector<TerminalRecord>& out);
  /// Puts records back at the front, in their order, ahead of anything queued since.
  void Requeue(std::vector<TerminalRecord>& records);

  std::size_t Size() const;
  void Clear();

  // The consumer's waits.
  /// True at once when records are queued; otherwise waits for the first one, false at
  /// `deadline` or on a stop request.
  bool WaitForRecords(std::stop_token stop, Clock::time_point deadline);
  /// Waits for a wake-up: a record added to the empty queue, or WakeConsumer(). False
  /// at `deadline` or on a stop request. A consumer that cannot take what is queued
  /// (its database is away) pauses here; one that can uses WaitForRecords.
  bool WaitForWakeUp(std::stop_token stop, Clock::time_point deadline) { return wakeup_.Wait(stop, deadline); }
  /// After a batch: lets what comes within the pace interval join the next one.
  void Pace(std::stop_token stop) { wakeup_.Pace(stop); }

 private:
  /// Records in the order they came, from `head` on; those before `head` are gone.
  struct Chunk {
    std::vector<TerminalRecord> records;
    std::size_t head = 0;
    std::size_t Size() const noexcept { return records.size() - head; }
  };
  /// Records a chunk takes before the next begins: a consumer's batch under load fits
  /// one (40 records at 20,000 a second), and a long queue never moves as a whole.
  static constexpr std::size_t ChunkRecords = 256;
  /// Emptied chunks kept with their memory for the next adds.
  static constexpr std::size_t SpareChunks = 2;

  /// Wakes the consumer when `wasEmpty` and the add asked for it; passes `wasEmpty` on.
  bool Added(bool wasEmpty, Wake wake);
  // With the lock held.
  /// The chunk to add to: the last one, or a new one when it is full.
  Chunk& Back();
  void DropOldest();
  /// Keeps an emptied chunk's memory for a later chunk, while few are kept.
  void Recycle(std::vector<TerminalRecord>&& records);

  mutable std::mutex mutex_;
  std::deque<Chunk> chunks_;
  std::size_t size_ = 0;
  std::vector<std::vector<TerminalRecord>> spare_;
  std::size_t dropped_ = 0;
  Wakeup wakeup_;
};

}  // namespace telvaro
