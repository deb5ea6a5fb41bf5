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
#include <string>
#include <string_view>
#include <vector>

#include "base/Metrics.h"
#include "base/OperatorLog.h"
#include "protocol/TaskStore.h"
#include "tasks/FuelReport.h"

namespace telvaro {

using SystemTime = std::chrono::system_clock::time_point;

/// What a task database is opened with besides the place of its data.
struct TaskOptions {
  ReportFormat format{};                ///< of the fuel report
  std::chrono::seconds commandTtl{0};   ///< lifetime of a queued plain command; 0: none
  OperatorLog* log = nullptr;           ///< where removed expired tasks are told; null: nowhere
  Counter* expired = nullptr;           ///< counts the removed expired tasks; null: none
  std::function<SystemTime()> now{};    ///< the clock of lifetimes; empty: the system clock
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
  /// (none: the database's command lifetime); returns the task's number.
  virtual std::int64_t AddCommand(std::string_view id, std::string_view cmd, std::optional<std::chrono::seconds> ttl) = 0;
  /// Removes every task past its lifetime, each with a log line; returns how many.
  virtual int RemoveExpired() = 0;
  /// Tasks queued for all terminals; 0 while closed. Any thread.
  virtual std::int64_t QueuedTaskCount() const = 0;
};

/// The log line of a task removed at the end of its lifetime.
std::string ExpiredLine(std::int64_t n, std::string_view id, std::int32_t offset, std::int32_t blkSize,
                        std::size_t bytes);

}  // namespace telvaro
