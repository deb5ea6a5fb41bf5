#pragma once
// The task database as the server uses it (per-terminal task queue and fuel-event
// journal), whichever store keeps it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/Metrics.h"
#include "base/OperatorLog.h"
#include "protocol/TaskStore.h"
#include "tasks/FuelReport.h"
#include "tasks/IdempotencyKey.h"

namespace telvaro {

using SystemTime = std::chrono::system_clock::time_point;

/// What a task database is opened with besides the place of its data.
struct TaskOptions {
  ReportFormat format{};                ///< of the fuel report
  std::chrono::seconds commandTtl{0};   ///< lifetime of a queued plain command; 0: none
  OperatorLog* log = nullptr;           ///< where removed expired tasks are told; null: nowhere
  Counter* expired = nullptr;           ///< counts the removed expired tasks; null: none
  std::function<SystemTime()> now{};    ///< the clock of lifetimes; empty: the system clock
  /// Commands and uploads one terminal may have queued at most (see TaskStore::AddTask); 0: no bound.
  int maxPerTerminal = 0;
};

/// What queueing a command under an idempotency key did.
struct KeyedCommand {
  std::int64_t n = 0;     ///< the task's number
  bool repeated = false;  ///< the key had queued it before: nothing was queued now
};

/// An idempotency key used again, within its lifetime, for another command: other
/// bytes, or another terminal. Nothing was queued.
class IdempotencyKeyReused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A task database as the server uses it: the task store, commands with a lifetime,
/// its fuel report, and whether it is open.
class TaskDatabase : public TaskStore {
 public:
  /// True while the database is open.
  virtual bool IsOpen() const = 0;
  /// Closes the database; every operation but DelTask then throws.
  virtual void Close() noexcept = 0;
  /// True while the database can be used: open, and for a database server, connected.
  virtual bool Reachable() const { return IsOpen(); }
  /// The fuel report rows for a request "...*START*END*", dates in the report format;
  /// throws std::invalid_argument for a missing or invalid date.
  virtual std::string GetFuelReport(std::string_view request) = 0;

  /// Queues a plain command that is removed instead of written once `ttl` has passed
  /// (none: the database's command lifetime); returns the task's number. Throws
  /// TaskLimitReached past the bound on the terminal's queue (see TaskStore::AddTask).
  virtual std::int64_t AddCommand(std::string_view id, std::string_view cmd, std::optional<std::chrono::seconds> ttl) = 0;
  /// Queues a plain command as AddCommand does, unless a command was queued under
  /// `key` within the key's lifetime (IdempotencyKeyLifetime): then it queues nothing
  /// and answers that command's number, whether or not it is still queued. The keys
  /// are kept in the database, so they hold across restarts and instances; two calls
  /// racing with one key queue one command. Throws IdempotencyKeyReused when the key
  /// queued another command, std::invalid_argument for a key that is empty or longer
  /// than MaxIdempotencyKeyBytes, and what AddCommand throws. Within AddTogether it is
  /// part of that transaction, whose rollback undoes it.
  virtual KeyedCommand AddCommandOnce(std::string_view key, std::string_view id, std::string_view cmd,
                                      std::optional<std::chrono::seconds> ttl) = 0;
  /// Removes every task past its lifetime, each with a log line, and the idempotency
  /// keys past theirs; returns how many tasks.
  virtual int RemoveExpired() = 0;
  /// Tasks queued for all terminals; 0 while closed. Any thread.
  virtual std::int64_t QueuedTaskCount() const = 0;
};

/// The bound on a new task's terminal that applies to it (0: none): commands and the
/// first block of an upload count against `maxPerTerminal`, acknowledgements and the
/// further blocks of an upload neither count nor are refused, so an upload of any
/// size counts once.
int TaskBound(const TaskOptions& options, std::int32_t offset, std::int32_t blkNum, std::int32_t blkSize) noexcept;

/// The log line of a task removed at the end of its lifetime.
std::string ExpiredLine(std::int64_t n, std::string_view id, std::int32_t offset, std::int32_t blkSize,
                        std::size_t bytes);

}  // namespace telvaro
