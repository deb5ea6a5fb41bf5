#pragma once
// The record log: every record the server routes, kept on disk in arrival order with a
// sequence number, in a SQLite file (WAL, every commit synced). Appending copies the
// record into a bounded intake; a writer thread of the log's own commits what waits
// in groups at most `commitInterval` apart, one transaction each, and prunes the file
// a bounded step at a time. When the writer falls behind or cannot write (a full disk,
// an I/O error), it keeps the records and retries with a growing pause; the intake
// then fills past its bound and the stall hook tells the producers to stop reading.
// Nothing is dropped and nothing ends the process.
//
// Forwarders read through cursors stored in the log (OpenCursor); every record has an
// ID that stays the same when it is read again after a crash (RecordId). History
// questions go through HistoryQueries (OpenQueries); they read each terminal's
// records from blocks that the writer gathers in memory and stores now and then
// (LiveTerminals, TerminalBlock).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recordlog/FileLock.h"
#include "recordlog/HistoryQueries.h"
#include "recordlog/LogCursor.h"
#include "recordlog/LogHub.h"
#include "recordlog/LogIntake.h"
#include "recordlog/LogPruner.h"
#include "recordlog/LogWriter.h"
#include "recordlog/RecordLogMetrics.h"
#include "recordlog/RecordLogOptions.h"
#include "queues/RecordSink.h"
#include "records/TerminalRecord.h"

namespace telvaro {

/// Where a cursor that does not exist yet starts.
enum class CursorStart {
  Oldest,  ///< before every record the log holds
  End,     ///< after the last committed record: only new records
};

class RecordLog : public RecordSink {
 public:
  using Clock = std::chrono::steady_clock;
  /// Takes one line for the operator log; called on the writer thread and on the
  /// threads that read.
  using LogLine = std::function<void(std::string)>;
  using StallHook = LogIntake::StallHook;

  static constexpr std::size_t MaxGroupRecords = 10000;  ///< one transaction at most: bounds a retry's size
  static constexpr std::chrono::milliseconds FirstRetry{100};      ///< pause after the first failed commit
  static constexpr std::chrono::milliseconds LongestRetry{5000};   ///< the pause doubles up to this
  static constexpr std::chrono::seconds ForcedPruneReport{60};     ///< forced-out records are logged this often at most
  /// A log that stalls again and again (a disk slower than the traffic) reports it this
  /// often at most; the hook still hears every stall.
  static constexpr std::chrono::seconds StallReport{60};

  /// Opens (or creates) the log at `options.path` and locks it against other processes.
  /// Throws std::runtime_error. Nothing is written before Start.
  RecordLog(RecordLogOptions options, LogLine log);
  /// Stop.
  ~RecordLog() override;
  RecordLog(const RecordLog&) = delete;
  RecordLog& operator=(const RecordLog&) = delete;

  /// Sets the hook told when the intake stalls (true) and resumes (false); before Start.
  /// Each also gets a log line, a stall at most once per StallReport (the next line
  /// counts those left out) and a resume only after a stall that had its line.
  void SetStallHook(StallHook hook);
  /// Also observes each group commit's duration in `histogram` (a metrics registry's,
  /// made with RecordLogMetrics::CommitBounds); before Start.
  void SetCommitHistogram(Histogram* histogram) noexcept { commitHistogram_ = histogram; }
  /// Starts the writer thread.
  void Start();
  /// Commits what was appended (retrying a failing file for `stopRetryLimit` at most;
  /// a log line counts what could not be written) and ends the writer thread. Append
  /// nothing once Stop is called.
  void Stop();

  /// Appends a copy of `m` (any thread). Never waits for the disk and never drops.
  void Append(const TerminalRecord& m) override;
  /// Waits until everything appended and every cursor move made before the call is
  /// committed; false when `deadline` passes first.
  bool Flush(Clock::time_point deadline);

  /// The log's identity, made when the file was created.
  const std::string& LogId() const noexcept { return writer_.LogId(); }
  /// The ID of record `seq`: the log's identity and the sequence number. The same each
  /// time the record is read, so a consumer can recognise a record sent again.
  std::string RecordId(std::uint64_t seq) const;
  /// The sequence number of the last committed record (0: none).
  std::uint64_t LastCommitted() const { return hub_->LastCommitted(); }

  /// A cursor for the forwarder `name`, created at `start` when the log has none of
  /// that name. Throws std::runtime_error when the file cannot be opened for reading.
  LogCursor OpenCursor(const std::string& name, CursorStart start);
  /// Forgets the cursor `name`, so that it holds back pruning no more.
  void RemoveCursor(const std::string& name) { hub_->RemoveCursor(name); }
  /// A reading connection for history questions; throws std::runtime_error. It may
  /// be used after the log is gone, with what the log knew then.
  std::unique_ptr<HistoryQueries> OpenQueries() const {
    return std::make_unique<HistoryQueries>(options_.path, live_, log_);
  }

  const RecordLogMetrics& Metrics() const noexcept { return metrics_; }
  /// Seconds spent stalled since the start, the current stall included.
  double StalledSeconds() const { return intake_.StalledTime().count(); }
  bool Stalled() const { return intake_.Stalled(); }
  /// Bytes of records waiting in memory for their commit.
  std::size_t HeldBytes() const { return intake_.HeldBytes(); }
  const RecordLogOptions& Options() const noexcept { return options_; }

 private:
  void Run();
  /// The intake's stall reports: the log lines, then the hook.
  void OnStall(bool stalled);
  /// Commits `pending` (in groups of MaxGroupRecords) with `changes`; on a failure
  /// keeps what was not committed in `pending` and returns false.
  bool CommitPending(LogBatch& pending, std::vector<LogHub::CursorChange>& changes,
                     std::uint64_t generation);
  void Prune(Clock::time_point now);
  /// Stores the terminals' blocks gathered in memory when it is due, or at a stop.
  void FlushBlocks(Clock::time_point now, bool stopping);
  /// Once a second: the local time's offset and the size on disk.
  void Tick(Clock::time_point now);

  const RecordLogOptions options_;
  const LogLine log_;
  FileLock lock_;
  std::shared_ptr<LiveTerminals> live_;
  LogWriter writer_;
  LogPruner pruner_;
  std::shared_ptr<LogHub> hub_;
  LogIntake intake_;
  RecordLogMetrics metrics_;
  Histogram* commitHistogram_ = nullptr;
  std::atomic<long> utcOffset_;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  // Writer-thread state.
  bool failing_ = false;  ///< the last commit failed: its line is logged, recovery not yet
  std::chrono::milliseconds retryDelay_{FirstRetry};
  Clock::time_point nextPrune_{};
  Clock::time_point nextBlockFlush_{};
  bool blockFailing_ = false;  ///< the last block flush failed: its line is logged
  bool pruneFailing_ = false;  ///< the last pruning step failed: its line is logged
  Clock::time_point nextTick_{};
  std::uint64_t forcedUnreported_ = 0;  ///< undelivered records pruned since the last line about them
  Clock::time_point forcedReportedAt_{};

  // Stall reports (the intake makes its calls one at a time).
  StallHook stallHook_;
  std::optional<Clock::time_point> stallReportedAt_;
  bool stallReported_ = false;        ///< the current stall had its line
  std::uint64_t stallsUnreported_ = 0;
};

}  // namespace telvaro
