#pragma once
// A forwarder's cursor in the record log: it reads the committed records after a
// position, in order, and moves the cursor once the forwarder has delivered them. The
// position is stored in the log with the writer's next commit, so after a restart
// (clean, or a kill) the forwarder carries on from the last move that was stored; at
// most the moves of the last commit window are lost, and those records are read again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "recordlog/LogHub.h"
#include "records/TerminalRecord.h"
#include "sql/Sqlite.h"

namespace telvaro {

/// A record read from the log with its sequence number.
struct LoggedRecord {
  std::uint64_t seq = 0;
  TerminalRecord record;  ///< the record as appended, `dataFrame` included
};

/// Used by one thread at a time (the forwarder's); made by RecordLog::OpenCursor.
class LogCursor {
 public:
  using LogLine = std::function<void(std::string)>;
  using Clock = std::chrono::steady_clock;

  /// Opens a reading connection to the log at `path`; throws std::runtime_error.
  LogCursor(const std::string& path, std::shared_ptr<LogHub> hub, std::string name, LogLine log);

  const std::string& Name() const noexcept { return name_; }
  /// The last sequence number the forwarder delivered (0: none).
  std::uint64_t Position() const { return hub_->Position(name_); }
  /// Committed records not yet delivered.
  std::uint64_t Lag() const;

  /// Replaces `out` with up to `max` committed records after sequence number `after`,
  /// in order. A record whose stored image cannot be read (a damaged file) is left out
  /// with a log line. Throws std::runtime_error when the file cannot be read.
  void Read(std::uint64_t after, std::size_t max, std::vector<LoggedRecord>& out);

  /// The records up to `seq` are delivered: the cursor moves there (never back).
  void Advance(std::uint64_t seq);

  /// Waits until a record after `after` is committed (true), `deadline` passes or
  /// `stop` is requested (false).
  bool Wait(std::uint64_t after, Clock::time_point deadline, std::stop_token stop = {}) const {
    return hub_->WaitCommitted(after, deadline, stop);
  }

 private:
  std::shared_ptr<LogHub> hub_;
  std::string name_;
  LogLine log_;
  sqlite::Database db_;
  sqlite::Statement read_;
};

}  // namespace telvaro
