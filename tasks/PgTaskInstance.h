#pragma once
// This server instance in the shared task database while it is open: its row in
// TaskInstances, the pool its operations run on, and the watcher that listens for new
// tasks and keeps both alive.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/PgConnection.h"
#include "tasks/HeldTerminals.h"
#include "tasks/PgPool.h"
#include "tasks/PgTaskStatements.h"
#include "tasks/TaskDatabase.h"

namespace telvaro {

class PgTaskWatcher;

class PgTaskInstance {
 public:
  /// Statements that may run at once: the connections of the pool.
  static constexpr int PoolSize = 4;
  /// How long one statement may take before its connection counts as lost.
  static constexpr std::chrono::seconds StatementTimeout{10};

  /// Connects with the libpq connection string `connection`, creates the tables that
  /// are missing, registers this instance and starts listening. Tasks taken by an
  /// instance whose heartbeat is older than `lease` are free again. Throws.
  PgTaskInstance(const std::string& connection, TaskOptions options, std::chrono::seconds lease,
                 HeldTerminals& held);
  /// Stops the watcher and lets go of every terminal and task this instance holds.
  ~PgTaskInstance();
  PgTaskInstance(const PgTaskInstance&) = delete;
  PgTaskInstance& operator=(const PgTaskInstance&) = delete;

  /// Runs one of the store's statements; see PgPool::Run.
  pg::Rows Run(const PgTaskStatement& s, const pg::Params& params) { return pool_->Run(s.name, params); }
  /// The pool, for a transaction over several statements.
  PgPool& Pool() noexcept { return *pool_; }
  SystemTime Now() const { return options.now(); }
  void Log(std::string line) const {
    if (options.log) options.log->Append(std::move(line));
  }
  /// True while a connection of the pool stands.
  bool Reachable() { return pool_->Reachable(); }
  /// True while the pool and the notification connection stand.
  bool Connected();

  /// Lets go in the database of the hold of `id` at `epoch`, or keeps it for the
  /// watcher to try again while the database is out of reach.
  void ReleaseHold(std::string_view id, std::int64_t epoch) noexcept;
  /// Tries again the releases that could not reach the database.
  void RetryReleases();
  /// A new connection, woken by the close.
  std::unique_ptr<pg::Connection> Connect() const;

  const std::string connection;
  const TaskOptions options;
  const std::chrono::seconds lease;
  HeldTerminals& held;
  /// One channel per schema, so stores of other schemas in the same database (tests, a
  /// second cluster) do not wake this one.
  std::string channel;
  std::int64_t instance = 0;  ///< this instance's row in TaskInstances

 private:
  /// An eventfd that becomes readable, for good, once the instance closes: it wakes
  /// the watcher and ends a connect in progress.
  class CloseSignal {
   public:
    CloseSignal();
    ~CloseSignal();
    CloseSignal(const CloseSignal&) = delete;
    CloseSignal& operator=(const CloseSignal&) = delete;
    int Fd() const noexcept { return fd_; }
    void Raise() noexcept;

   private:
    int fd_;
  };

  /// A connection of the pool, its statements prepared; closing does not wake it.
  std::unique_ptr<pg::Connection> ConnectPooled() const;

  friend class PgTaskWatcher;

  CloseSignal closing_;
  std::unique_ptr<PgPool> pool_;  ///< made once this instance is registered
  std::mutex releaseMutex_;
  std::vector<std::pair<std::string, std::int64_t>> pendingReleases_;
  std::unique_ptr<PgTaskWatcher> watcher_;
};

}  // namespace telvaro
