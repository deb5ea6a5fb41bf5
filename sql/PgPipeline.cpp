/*
 * Drives libpq's pipeline mode on a Connection it owns. Prepare, Send and Sync only queue; any
 * failure to queue loses the connection through Lose. AwaitSync flushes, then reads results until
 * the sync's marker arrives. It keeps the first statement failure and throws it only after the
 * marker, so every result of the batch has been consumed. Connection failures, connection
 * SQLSTATEs and the deadline throw at once and lose the connection.
 */
#include "sql/PgPipeline.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "base/OneLine.h"
#include "sql/SqlState.h"

namespace telvaro::pg {
namespace {

struct ResultClear {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultClear>;

// libpq gives null for a field the result lacks; that becomes "".
std::string Field(const PGresult* r, int field) {
  const char* v = PQresultErrorField(r, field);
  return v ? v : "";
}

}  // namespace

Pipeline::Pipeline(Connection conn) : conn_(std::move(conn)) {
  if (PQenterPipelineMode(conn_.conn_.get()) != 1) conn_.Lose(conn_.LibpqMessage());
}

void Pipeline::Prepare(const char* name, std::string_view sql, std::span<const Oid> types) {
  const std::string text(sql);
  if (PQsendPrepare(conn_.conn_.get(), name, text.c_str(), static_cast<int>(types.size()), types.data()) != 1)
    conn_.Lose(conn_.LibpqMessage());
}

void Pipeline::Send(const char* name, const Params& params) {
  conn_.Fill(params);
  if (PQsendQueryPrepared(conn_.conn_.get(), name, params.Count(), conn_.values_.data(), conn_.lengths_.data(),
                          conn_.formats_.data(), 0) != 1)
    conn_.Lose(conn_.LibpqMessage());
}

void Pipeline::Sync() {
  if (PQpipelineSync(conn_.conn_.get()) != 1) conn_.Lose(conn_.LibpqMessage());
}

void Pipeline::AwaitSync(std::span<const char* const> labels, Clock::time_point deadline) {
  PGconn* c = conn_.conn_.get();
  std::optional<Error> failure;
  std::size_t call = 0;  // the statement whose answers come next
  bool ended = false;    // the last thing read ended a statement's answers
  for (;;) {
    // PQflush returns 0 when all is sent, 1 when data is still waiting (POLLOUT is then added
    // below), and -1 on failure.
    const int unsent = PQflush(c);
    if (unsent < 0) conn_.Lose("sending: " + conn_.LibpqMessage());
    while (PQisBusy(c) == 0) {
      // PQgetResult is only called when PQisBusy says it will not block.
      const Result r(PQgetResult(c));
      if (!r) {
        // Two ends in a row: libpq has nothing more to give, and the sync never came.
        if (ended) conn_.Lose("the answers ended early: " + conn_.LibpqMessage());
        ended = true;
        ++call;
        continue;
      }
      ended = false;
      const ExecStatusType status = PQresultStatus(r.get());
      if (status == PGRES_PIPELINE_SYNC) {
        // The deferred failure is thrown only now, with the batch fully read.
        if (failure) throw *failure;
        return;
      }
      // Aborted results belong to statements skipped after a failure; successful ones carry
      // nothing to read.
      if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_PIPELINE_ABORTED) continue;
      // The first failure is the one to report; the statements after it were skipped.
      const std::string state = Field(r.get(), PG_DIAG_SQLSTATE);
      std::string text = Field(r.get(), PG_DIAG_MESSAGE_PRIMARY);
      if (text.empty()) text = PQresultErrorMessage(r.get());
      // The index is clamped: with 3 labels and a failure at call 5, labels[2] names it.
      const std::string label = labels.empty() ? "" : labels[std::min(call, labels.size() - 1)];
      const std::string message = label + ": [" + state + "] " + OneLine(text);
      if (IsConnectionState(state) || PQstatus(c) != CONNECTION_OK) conn_.Lose(message);
      if (!failure) failure.emplace(message, false, state);
    }
    // Rounding up makes 0.4 ms left a 1 ms wait rather than 0, which would lose the connection
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) conn_.Lose("no answer from " + conn_.name_ + " in time", true);
    pollfd p{PQsocket(c), static_cast<short>(POLLIN | (unsent == 1 ? POLLOUT : 0)), 0};
    if (p.fd < 0) conn_.Lose("the connection has no socket");
    // The wait is capped at 60 s; the loop then recomputes what is left.
    const int ready = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    // EINTR just goes round the loop again.
    if (ready < 0 && errno != EINTR) conn_.Lose("waiting for " + conn_.name_ + ": " + std::strerror(errno));
    if (ready > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && PQconsumeInput(c) == 0)
      conn_.Lose("reading: " + conn_.LibpqMessage());
  }
}

}  // namespace telvaro::pg
