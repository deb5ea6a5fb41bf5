#pragma once
// A PostgreSQL transaction on one connection: begun by the constructor, rolled back
// by the destructor unless committed.

#include <chrono>

#include "sql/PgConnection.h"

namespace telvaro::pg {

class Transaction {
 public:
  /// Begins; each of BEGIN, COMMIT and ROLLBACK may take `timeout`. Throws Error.
  Transaction(Connection& conn, Clock::duration timeout);
  /// Rolls back unless committed; a connection that cannot is lost, and its
  /// transaction with it.
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  /// Commits; throws Error, after which the destructor still rolls back.
  void Commit();

 private:
  Connection& conn_;
  Clock::duration timeout_;
  bool done_ = false;
};

}  // namespace telvaro::pg
