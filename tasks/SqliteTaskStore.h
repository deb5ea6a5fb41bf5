#pragma once
// The task database in SQLite (upd_sw.mdb), every operation serialised by one
// re-entrant lock.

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

#include "tasks/TaskDatabase.h"

namespace telvaro {

namespace sqlite {
class Statement;
}
struct SqliteTaskFile;

class SqliteTaskStore final : public TaskDatabase {
 public:
  SqliteTaskStore();
  ~SqliteTaskStore() override;
  SqliteTaskStore(const SqliteTaskStore&) = delete;
  SqliteTaskStore& operator=(const SqliteTaskStore&) = delete;

  /// Opens (creating when missing) the task database at `path`; throws
  /// std::runtime_error carrying the SQLite message.
  void Open(const std::string& path, TaskOptions options = {});
  void Close() noexcept override;
  bool IsOpen() const override;

  void AddTask(std::string_view id, std::int32_t offset, std::int32_t blkNum, std::int32_t blkSize,
               std::string_view cmd) override;
  TaskBlock GetFirstTaskBlock(std::string_view id) override;
  void DelTask(std::string_view id) noexcept override;
  void ReleaseTaken(std::string_view id) noexcept override;
  void DelOldTaskBlocksOffset(std::string_view id, std::int32_t offset) override;
  void StopFileTransmit(std::string_view id) override;
  int CountCommandsFor(std::string_view id) override;
  int CountFileCommandsFor(std::string_view id) override;
  std::vector<QueuedTask> ListTasks(std::string_view id) override;
  RemovedTasks RemoveTasks(std::string_view id) override;
  std::optional<QueuedTask> RemoveTask(std::string_view id, std::int64_t n) override;
  void AddFuelEvent(const FuelEvent& e) override;
  void AddTogether(const std::function<void()>& add) override;
  std::string GetFuelReport(std::string_view request) override;
  std::int64_t AddCommand(std::string_view id, std::string_view cmd, std::optional<std::chrono::seconds> ttl) override;
  KeyedCommand AddCommandOnce(std::string_view key, std::string_view id, std::string_view cmd,
                              std::optional<std::chrono::seconds> ttl) override;
  int RemoveExpired() override;
  /// Without the lock.
  std::int64_t QueuedTaskCount() const noexcept override { return queued_.load(std::memory_order_relaxed); }

 private:
  /// The open database; throws std::runtime_error when there is none. Call under mutex_.
  SqliteTaskFile& Db() const;
  /// Inserts one row, its lifetime `ttl` from now; returns its number. Throws
  /// TaskLimitReached when the bound refuses it. Call under mutex_.
  std::int64_t Insert(std::string_view id, std::int32_t offset, std::int32_t blkNum, std::int32_t blkSize,
                      std::string_view cmd, std::optional<std::chrono::seconds> ttl);
  /// Runs an expiry statement (of terminal `id`, or of all when empty) and adds the log
  /// line of every task it removed to `lines`. Call under mutex_.
  void RemoveExpired(sqlite::Statement& statement, std::string_view id, std::vector<std::string>& lines);
  TaskBlock FirstTaskBlock(std::string_view id, std::vector<std::string>& expired);
  /// Logs `lines`; call without mutex_, so the log is never waited for under it.
  void Tell(std::vector<std::string>& lines) const;

  mutable std::recursive_mutex mutex_;
  std::atomic<std::int64_t> queued_{0};  ///< kept by impl_ under mutex_
  std::unique_ptr<SqliteTaskFile> impl_;
  TaskOptions options_;
};

}  // namespace telvaro
