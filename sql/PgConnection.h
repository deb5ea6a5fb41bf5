#pragma once
// One libpq connection whose connect and every statement wait at most until a
// deadline (and can be woken to give up), with binary parameters and rows. It does
// not lock: the owner serialises every use of one connection.

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sql/PgParams.h"
#include "sql/PgRows.h"

namespace telvaro::pg {

using Clock = std::chrono::steady_clock;

/// A failed connect or statement.
class Error : public std::runtime_error {
 public:
  Error(const std::string& message, bool lost, std::string sqlState = {}, bool timedOut = false)
      : std::runtime_error(message), sqlState_(std::move(sqlState)), lost_(lost), timedOut_(timedOut) {}
  /// The connection is no longer usable.
  bool Lost() const noexcept { return lost_; }
  /// The server's SQLSTATE; "" when the failure was not the server's answer.
  const std::string& SqlState() const noexcept { return sqlState_; }
  /// No answer came before the deadline (the connection is lost too).
  bool TimedOut() const noexcept { return timedOut_; }

 private:
  std::string sqlState_;
  bool lost_;
  bool timedOut_;
};

/// What a connection logs in with.
struct Login {
  std::string conninfo{};  ///< a URI or key=value string; what it names wins
  std::string user{};      ///< the login name where conninfo names none; "": none
  std::string password{};  ///< the password where conninfo names none; "": none
  std::string name = "the database";  ///< what the messages call the server
};

/// Every wait ends at its deadline or when `wake` (a descriptor, or -1) becomes
/// readable; either loses the connection.
class Connection {
 public:
  /// Connects; throws Error.
  Connection(const Login& login, Clock::time_point deadline, int wake = -1);

  /// Runs one statement and returns its rows; throws Error.
  Rows Exec(std::string_view sql, const Params& params, Clock::time_point deadline);
  /// Runs statements that take no parameters and whose rows are not read; throws Error.
  void ExecScript(std::string_view sql, Clock::time_point deadline);
  /// Prepares `sql` under `name` for ExecPrepared; throws Error.
  void Prepare(const char* name, std::string_view sql, Clock::time_point deadline);
  Rows ExecPrepared(const char* name, const Params& params, Clock::time_point deadline);

  /// Waits from now on end only at their deadline (`wake` -1) or also on `wake`.
  void SetWake(int wake) noexcept { wake_ = wake; }
  /// True until a statement found the connection broken.
  bool Ok() const noexcept;
  /// The socket, for waiting on notifications.
  int Socket() const noexcept { return PQsocket(conn_.get()); }
  /// Reads what arrived; false when the connection broke.
  bool ConsumeInput() noexcept;
  /// The payload of the next notification received, if any.
  std::optional<std::string> NextNotification();
  /// `name` quoted as an identifier.
  std::string QuoteIdentifier(std::string_view name) const;
  /// The name of the database connected to.
  std::string DatabaseName() const { return PQdb(conn_.get()); }

 private:
  friend class Pipeline;

  /// Sends what libpq holds and waits for the result; returns the last one.
  Rows Await(Clock::time_point deadline);
  /// Puts `params` into the arrays libpq takes.
  void Fill(const Params& params);
  /// Waits until the socket is ready for one of `events`; throws Error at the deadline.
  void Wait(short events, Clock::time_point deadline);
  /// Marks the connection lost and throws.
  [[noreturn]] void Lose(const std::string& message, bool timedOut = false);
  /// libpq's message of the last failure, on one line.
  std::string LibpqMessage() const;

  struct Finish {
    void operator()(PGconn* c) const noexcept { PQfinish(c); }
  };
  std::unique_ptr<PGconn, Finish> conn_;
  std::string name_;
  int wake_;
  bool lost_ = false;
  // The arrays of the statement being sent, kept to spare their allocation.
  std::vector<Oid> types_;
  std::vector<const char*> values_;
  std::vector<int> lengths_, formats_;
};

}  // namespace telvaro::pg
