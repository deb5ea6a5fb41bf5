#pragma once
// A PostgreSQL connection in libpq's pipeline mode: statements go out together, one
// sync ends them, and their answers come back in one round trip. The statements
// between two syncs run as one implicit transaction, committed at the sync or rolled
// back as a whole when one fails.

#include <span>
#include <string_view>

#include "sql/PgConnection.h"

namespace telvaro::pg {

class Pipeline {
 public:
  /// Puts `conn` in pipeline mode for good; throws Error.
  explicit Pipeline(Connection conn);

  /// Queues the preparation of `sql` under `name`, its parameters of `types`.
  void Prepare(const char* name, std::string_view sql, std::span<const Oid> types);
  /// Queues a run of the prepared statement `name`; its rows are not read.
  void Send(const char* name, const Params& params);
  /// Ends what is queued with a sync.
  void Sync();
  /// Sends what is queued and reads the answers up to the sync's. Throws the first
  /// failure as "label: [SQLSTATE] message", `labels` naming the queued statements in
  /// order; a failure of the connection (or of its state) as a lost one.
  void AwaitSync(std::span<const char* const> labels, Clock::time_point deadline);

  Connection& Conn() noexcept { return conn_; }

 private:
  Connection conn_;
};

}  // namespace telvaro::pg
