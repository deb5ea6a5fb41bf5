/*
 * Wraps one libpq connection that the server drives without blocking. The constructor starts the
 * connection, polls it until it is ready, then switches it to nonblocking mode. Each statement
 * method sends its text or prepared name, and Await flushes the output and collects the results,
 * waiting through Wait. Wait polls the socket and an optional wake descriptor against a deadline.
 * Transport failures go through Lose, which marks the connection lost so that every later
 * statement throws at once; statement errors throw an Error with false as its second argument and
 * carry the SQLSTATE.
 */
#include "sql/PgConnection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/OneLine.h"

namespace telvaro::pg {
namespace {

void IgnoreNotice(void*, const char*) {}

struct ResultClear {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};

/// The server's own message of a failed statement, without severity or context.
std::string StatementError(const PGresult* r, PGconn* c) {
  // Prefers the primary message field, then the whole result message flattened to one line, and
  // falls back to the connection's message when there is no result or both are empty.
  if (r) {
    if (const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY)) return primary;
    if (const char* m = PQresultErrorMessage(r); m && *m) return OneLine(m);
  }
  return OneLine(PQerrorMessage(c));
}

std::string SqlStateOf(const PGresult* r) {
  // Empty when there is no result or the server sent no SQLSTATE.
  const char* s = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return s ? s : "";
}

}  // namespace

Connection::Connection(const Login& login, Clock::time_point deadline, int wake) : name_(login.name), wake_(wake) {
  // Keys and values are parallel arrays ended by a null pair; the value pointers borrow the
  // login's strings, which must stay alive until PQconnectStartParams returns.
  std::vector<const char*> keys{"fallback_application_name"}, values{"telvaroserver"};
  if (!login.user.empty()) {
    keys.push_back("user");
    values.push_back(login.user.c_str());
  }
  if (!login.password.empty()) {
    keys.push_back("password");
    values.push_back(login.password.c_str());
  }
  // Last, and expanded into its own keys: what the connection string says wins.
  keys.push_back("dbname");
  values.push_back(login.conninfo.c_str());
  keys.push_back(nullptr);
  values.push_back(nullptr);
  conn_.reset(PQconnectStartParams(keys.data(), values.data(), 1));
  if (!conn_) throw Error("connecting: out of memory", true);
  // CONNECTION_BAD straight after the start means libpq could not even begin, before any polling.
  if (PQstatus(conn_.get()) == CONNECTION_BAD) Lose("connecting: " + LibpqMessage());
  // Until the first poll, libpq waits to write.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) Lose("connecting: " + LibpqMessage());
    // Each poll result names the direction to wait for next; Wait throws once the deadline passes,
    // so this loop cannot spin forever.
    Wait(state == PGRES_POLLING_WRITING ? POLLOUT : POLLIN, deadline);
    state = PQconnectPoll(conn_.get());
  }
  // Notices would go to standard error, into the operator's console.
  PQsetNoticeProcessor(conn_.get(), IgnoreNotice, nullptr);
  // In nonblocking mode, sending and PQflush return instead of blocking, which Await depends on.
  if (PQsetnonblocking(conn_.get(), 1) != 0) Lose("connecting: " + LibpqMessage());
}

void Connection::Fill(const Params& params) { params.Arrays(types_, values_, lengths_, formats_); }

Rows Connection::Exec(std::string_view sql, const Params& params, Clock::time_point deadline) {
  // A lost connection is never reused; every statement method refuses it before sending anything.
  if (lost_) throw Error("the connection was lost", true);
  const std::string text(sql);
  Fill(params);
  // The final 1 asks for binary results; parameter arrays are refilled by Fill on every call.
  if (PQsendQueryParams(conn_.get(), text.c_str(), params.Count(), types_.data(), values_.data(), lengths_.data(),
                        formats_.data(), 1) != 1)
    Lose(LibpqMessage());
  return Await(deadline);
}

void Connection::ExecScript(std::string_view sql, Clock::time_point deadline) {
  if (lost_) throw Error("the connection was lost", true);
  const std::string text(sql);
  if (PQsendQuery(conn_.get(), text.c_str()) != 1) Lose(LibpqMessage());
  Await(deadline);
}

void Connection::Prepare(const char* name, std::string_view sql, Clock::time_point deadline) {
  if (lost_) throw Error("the connection was lost", true);
  const std::string text(sql);
  if (PQsendPrepare(conn_.get(), name, text.c_str(), 0, nullptr) != 1) Lose(LibpqMessage());
  Await(deadline);
}

Rows Connection::ExecPrepared(const char* name, const Params& params, Clock::time_point deadline) {
  if (lost_) throw Error("the connection was lost", true);
  Fill(params);
  if (PQsendQueryPrepared(conn_.get(), name, params.Count(), values_.data(), lengths_.data(), formats_.data(), 1) !=
      1)
    Lose(LibpqMessage());
  return Await(deadline);
}

Rows Connection::Await(Clock::time_point deadline) {
  PGconn* c = conn_.get();
  for (;;) {
    // PQflush gives 1 while output is still queued, 0 once all is sent and -1 on failure.
    const int flushed = PQflush(c);
    if (flushed < 0) Lose(LibpqMessage());
    if (flushed == 0) break;
    // The server may answer while the rest is still being sent.
    Wait(POLLOUT | POLLIN, deadline);
    if (PQconsumeInput(c) != 1) Lose(LibpqMessage());
  }
  // The last result is the statement's; the ones before it are read and dropped.
  std::unique_ptr<PGresult, ResultClear> last;
  std::string error, state;
  for (;;) {
    while (PQisBusy(c)) {
      Wait(POLLIN, deadline);
      if (PQconsumeInput(c) != 1) Lose(LibpqMessage());
    }
    PGresult* r = PQgetResult(c);
    if (!r) break;
    const ExecStatusType status = PQresultStatus(r);
    // Only the first failing result's message and SQLSTATE are kept; later errors in a
    // multi-statement script are dropped.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && error.empty()) {
      error = StatementError(r, c);
      state = SqlStateOf(r);
    }
    last.reset(r);
  }
  // A broken connection takes precedence over a statement error: it goes through Lose, using the
  // statement's text when there is one.
  if (PQstatus(c) != CONNECTION_OK) Lose(error.empty() ? LibpqMessage() : error);
  if (!error.empty()) throw Error(error, false, state);
  if (!last) throw Error("no result", false);
  return Rows(last.release());
}

void Connection::Wait(short events, Clock::time_point deadline) {
  for (;;) {
    // For example, with 2500 ms left the polls wait about 1000, 1000 and then 500 ms, so the
    // deadline is rechecked at least once a second.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) Lose("no answer from " + name_ + " in time", true);
    pollfd fds[2] = {{PQsocket(conn_.get()), events, 0}, {wake_, POLLIN, 0}};
    const int n = ::poll(fds, wake_ >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) Lose("waiting for " + name_ + ": " + std::strerror(errno));
    // A timeout or EINTR only loops back to recheck the deadline.
    if (n <= 0) continue;
    // The wake descriptor is checked before the socket, so a closing request wins even when the
    // socket is also ready.
    if (wake_ >= 0 && fds[1].revents != 0) Lose("closing");
    if (fds[0].revents != 0) return;
  }
}

// lost_ is set before the throw so Ok and the statement methods reject the connection afterwards.
void Connection::Lose(const std::string& message, bool timedOut) {
  lost_ = true;
  throw Error(message, true, {}, timedOut);
}

std::string Connection::LibpqMessage() const { return OneLine(PQerrorMessage(conn_.get())); }

bool Connection::Ok() const noexcept { return !lost_ && PQstatus(conn_.get()) == CONNECTION_OK; }

bool Connection::ConsumeInput() noexcept {
  // Any failure here marks the connection lost for good; it does not throw.
  if (lost_ || PQconsumeInput(conn_.get()) != 1 || PQstatus(conn_.get()) != CONNECTION_OK) lost_ = true;
  return !lost_;
}

std::optional<std::string> Connection::NextNotification() {
  PGnotify* n = PQnotifies(conn_.get());
  if (!n) return std::nullopt;
  // Only the payload is returned; the channel name is dropped, and an absent payload becomes an
  // empty string.
  std::string payload = n->extra ? n->extra : "";
  PQfreemem(n);
  return payload;
}

std::string Connection::QuoteIdentifier(std::string_view name) const {
  // The result is allocated by libpq and freed here after copying.
  char* quoted = PQescapeIdentifier(conn_.get(), name.data(), name.size());
  if (!quoted) throw Error(LibpqMessage(), false);
  std::string r = quoted;
  PQfreemem(quoted);
  return r;
}

}  // namespace telvaro::pg
