#pragma once
// A fixed set of PostgreSQL connections, each lent to one operation at a time. A
// connection found broken is dropped and made again by Repair.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sql/PgConnection.h"
#include "sql/PgTransaction.h"

namespace telvaro {

class PgPool {
 public:
  /// Makes one connection, ready for the statements the pool runs; throws.
  using Connect = std::function<std::unique_ptr<pg::Connection>()>;

  /// Connects `size` connections now; throws what `connect` throws. Every statement
  /// may take `statementTimeout`; an operation waits `leaseWait` at most for a
  /// connection.
  PgPool(std::size_t size, Connect connect, std::chrono::milliseconds statementTimeout,
         std::chrono::milliseconds leaseWait);

  /// A connection lent for one operation, given back at scope end.
  class Lease {
   public:
    Lease(PgPool& pool, std::size_t slot) noexcept : pool_(pool), slot_(slot) {}
    ~Lease() { pool_.GiveBack(slot_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    pg::Connection* operator->() const noexcept { return pool_.slots_[slot_].conn.get(); }
    pg::Connection& operator*() const noexcept { return *pool_.slots_[slot_].conn; }

   private:
    PgPool& pool_;
    std::size_t slot_;
  };

  /// A transaction on one connection of the pool: every Run of this thread joins it
  /// until it ends. Begun inside another one of the same pool, it is part of that one.
  class Transaction {
   public:
    explicit Transaction(PgPool& pool);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    /// Commits; throws pg::Error. Within another transaction, leaves that to it.
    void Commit();

   private:
    PgPool& pool_;
    std::optional<Lease> lease_;         ///< none within another transaction
    std::optional<pg::Transaction> tx_;  ///< likewise
  };

  /// Lends a free connection; throws std::runtime_error when none is connected or
  /// none came free in time.
  Lease Acquire();
  /// Runs the prepared statement `name` on a connection of the pool, or inside the
  /// transaction this thread has open on it; throws pg::Error or std::runtime_error.
  pg::Rows Run(const char* name, const pg::Params& params);
  /// True while a connection of the pool stands.
  bool Reachable();
  /// Makes the connections found broken again; one that cannot be made stays missing.
  void Repair();
  /// Statements run since the pool was made.
  std::uint64_t StatementCount() const noexcept { return statements_.load(std::memory_order_relaxed); }
  /// The deadline of a statement begun now.
  pg::Clock::time_point StatementDeadline() const { return pg::Clock::now() + statementTimeout_; }

 private:
  struct Slot {
    std::unique_ptr<pg::Connection> conn;  ///< null: lost, to be made again
    bool busy = false;                     ///< lent, or being made again
  };
  /// The transaction this thread has open, and on which pool.
  struct Pinned {
    const PgPool* pool = nullptr;
    pg::Connection* conn = nullptr;
  };

  /// Marks a free connection lent and answers its slot; throws as Acquire.
  std::size_t AcquireSlot();
  void GiveBack(std::size_t slot) noexcept;

  static thread_local Pinned pinned_;

  const Connect connect_;
  const std::chrono::milliseconds statementTimeout_;
  const std::chrono::milliseconds leaseWait_;
  std::atomic<std::uint64_t> statements_{0};
  std::mutex mutex_;
  std::condition_variable free_;
  std::vector<Slot> slots_;
};

}  // namespace telvaro
