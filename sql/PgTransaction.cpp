#include "sql/PgTransaction.h"

namespace telvaro::pg {

Transaction::Transaction(Connection& conn, Clock::duration timeout) : conn_(conn), timeout_(timeout) {
  conn_.Exec("BEGIN", Params(), Clock::now() + timeout_);
}

Transaction::~Transaction() {
  if (done_ || !conn_.Ok()) return;
  try {
    conn_.Exec("ROLLBACK", Params(), Clock::now() + timeout_);
  } catch (const std::exception&) {
    // Lost with the connection: the server rolls it back when the session ends.
  }
}

void Transaction::Commit() {
  conn_.Exec("COMMIT", Params(), Clock::now() + timeout_);
  done_ = true;
}

}  // namespace telvaro::pg
