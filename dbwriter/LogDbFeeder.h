#pragma once
// The central database writer's records taken from the record log: a cursor of its own
// ("database") reads the records of data frames into the writer's queue, in order, and
// moves once the writer reports them stored. A database that is down for hours loses
// nothing as long as the log keeps the records, and after a restart (clean or killed)
// the writer carries on from the cursor; a record written again after a kill stays one
// row, since the stored procedure updates the row it finds.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/OperatorLog.h"
#include "base/Worker.h"
#include "queues/RecordQueue.h"
#include "recordlog/LogCursor.h"

namespace telvaro {

class LogDbFeeder {
 public:
  /// Records handed to the writer and not yet stored, at most: the queue stays small
  /// and the log holds the rest.
  static constexpr std::size_t HighWater = 2000;
  /// Longest wait for new records or for the writer before the feeder looks again.
  static constexpr std::chrono::milliseconds Poll{500};

  /// Feeds `queue` from `cursor`, from the cursor's position on.
  LogDbFeeder(LogCursor cursor, RecordQueue& queue, OperatorLog& log);
  /// Stops; see Stop.
  ~LogDbFeeder() { Stop(); }
  LogDbFeeder(const LogDbFeeder&) = delete;
  LogDbFeeder& operator=(const LogDbFeeder&) = delete;

  /// Starts the feeder's thread.
  void Start();
  /// Ends the thread. What was handed over and not reported stored is read again from
  /// the cursor at the next start; stop the writer first and empty the queue after.
  void Stop() { worker_.Stop(); }

  /// The writer's StoredHandler (its thread): the `n` oldest records handed over are
  /// done; the cursor moves past them and the records not for the database among them.
  void Stored(std::size_t n);

  /// Records handed to the writer and not yet reported stored.
  std::size_t InFlight() const;
  /// Committed records the cursor has not passed (any thread).
  std::uint64_t Lag() const { return cursor_.Lag(); }

 private:
  /// A record read from the log: its number, and whether it went to the writer.
  struct Read {
    std::uint64_t seq;
    bool toWriter;
  };

  void Execute(std::stop_token stop);
  /// Hands over the records after `read_` while there is room; false when the log
  /// could not be read.
  bool HandOver();
  /// Moves the cursor to `passed` (0: nowhere yet) and past the records at the front
  /// that did not go to the writer; under mutex_.
  void AdvanceLocked(std::uint64_t passed);

  LogCursor cursor_;
  RecordQueue& queue_;
  LogReporter report_;
  std::uint64_t read_;                  ///< feeder thread: the last record read
  std::vector<LoggedRecord> batch_;     ///< feeder thread
  bool readFailing_ = false;            ///< feeder thread: the failure has its line

  mutable std::mutex mutex_;
  std::deque<Read> reads_;      ///< read and not yet passed by the cursor, in order
  std::size_t inFlight_ = 0;    ///< of them, handed to the writer and not reported stored
  std::condition_variable_any roomMade_;  ///< Stored made room below HighWater

  Worker worker_;  ///< last: stopped before the members it uses go
};

}  // namespace telvaro
