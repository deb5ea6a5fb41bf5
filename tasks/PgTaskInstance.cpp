#include "tasks/PgTaskInstance.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tasks/PgSchema.h"
#include "tasks/PgTaskWatcher.h"

namespace telvaro {
namespace {

using namespace std::chrono_literals;

/// How long a connect may take.
constexpr auto ConnectTimeout = 5s;
/// How long an operation waits for a free connection of the pool.
constexpr auto PoolWait = 5s;
/// Rows of instances not seen for this long are removed when an instance starts.
constexpr int ForgetInstanceSeconds = 86400;
/// Serialises the creation of the tables among instances that start together.
constexpr std::int64_t SchemaLockKey = 0x74656C7661726F;
/// The longest channel name PostgreSQL keeps.
constexpr std::size_t MaxChannel = 63;

/// The name this instance shows in TaskInstances: host and process.
std::string InstanceName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "?");
  return std::string(host) + "/" + std::to_string(::getpid());
}

pg::Clock::time_point StatementDeadline() { return pg::Clock::now() + PgTaskInstance::StatementTimeout; }

}  // namespace

PgTaskInstance::CloseSignal::CloseSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

PgTaskInstance::CloseSignal::~CloseSignal() { ::close(fd_); }

void PgTaskInstance::CloseSignal::Raise() noexcept {
  const std::uint64_t one = 1;
  if (::write(fd_, &one, sizeof one) < 0) {
    // The descriptor is ours and counts up; a failed write leaves nothing to do.
  }
}

PgTaskInstance::PgTaskInstance(const std::string& conn, TaskOptions opts, std::chrono::seconds leaseTime,
                               HeldTerminals& h)
    : connection(conn),
      options([&] {
        if (!opts.now) opts.now = [] { return std::chrono::system_clock::now(); };
        return std::move(opts);
      }()),
      lease(leaseTime),
      held(h) {
  std::unique_ptr<pg::Connection> listener = Connect();
  listener->ExecScript("BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(SchemaLockKey) + ");\n" +
                           std::string(TasksPgSchema) + "\nCOMMIT;",
                       StatementDeadline());
  const pg::Rows schema = listener->Exec("SELECT current_schema()", pg::Params(), StatementDeadline());
  if (schema.Count() != 1 || schema.Null(0, 0)) throw std::runtime_error("no schema to keep the tasks in");
  channel = ("telvaro_tasks." + std::string(schema.Bytes(0, 0))).substr(0, MaxChannel);
  listener->Exec("DELETE FROM TaskInstances WHERE SeenAt < now() - make_interval(secs => $1)",
                 pg::Params().Float8(ForgetInstanceSeconds), StatementDeadline());
  const pg::Rows id = listener->Exec("INSERT INTO TaskInstances (Name) VALUES ($1) RETURNING ID",
                                     pg::Params().Text(InstanceName()), StatementDeadline());
  instance = id.Int(0, 0);
  PgTaskWatcher::Listen(*listener, channel);
  pool_ = std::make_unique<PgPool>(PoolSize, [this] { return ConnectPooled(); }, StatementTimeout, PoolWait);
  watcher_ = std::make_unique<PgTaskWatcher>(*this, std::move(listener));
}

PgTaskInstance::~PgTaskInstance() {
  closing_.Raise();
  watcher_.reset();
  // Let go of every terminal and task at once, rather than after the lease.
  try {
    PgPool::Lease c = pool_->Acquire();
    c->Exec(R"sql(
WITH h AS (UPDATE TaskHolders SET Instance = NULL WHERE Instance = $1),
     t AS (UPDATE TASKS SET TakenBy = NULL WHERE TakenBy = $1)
DELETE FROM TaskInstances WHERE ID = $1)sql",
            pg::Params().Int8(instance), StatementDeadline());
  } catch (const std::exception&) {
    // Unreachable now: the others wait for the lease to run out instead.
  }
}

bool PgTaskInstance::Connected() { return watcher_->Listening() && Reachable(); }

std::unique_ptr<pg::Connection> PgTaskInstance::Connect() const {
  return std::make_unique<pg::Connection>(pg::Login{.conninfo = connection, .name = "the task database"},
                                          pg::Clock::now() + ConnectTimeout, closing_.Fd());
}

std::unique_ptr<pg::Connection> PgTaskInstance::ConnectPooled() const {
  auto c = Connect();
  for (const PgTaskStatement& s : pgtask::All) c->Prepare(s.name, s.sql, StatementDeadline());
  // Closing wakes only the watcher: the operations, and the goodbye of the closing
  // store itself, run to their answer or deadline.
  c->SetWake(-1);
  return c;
}

void PgTaskInstance::ReleaseHold(std::string_view id, std::int64_t epoch) noexcept {
  try {
    Run(pgtask::ReleaseIt, pg::Params().Bytes(id).Int8(instance).Int8(epoch));
  } catch (...) {
    try {
      std::lock_guard retry(releaseMutex_);
      pendingReleases_.emplace_back(std::string(id), epoch);
    } catch (...) {
      // Out of memory: the tasks this instance took wait until it closes.
    }
  }
}

void PgTaskInstance::RetryReleases() {
  std::vector<std::pair<std::string, std::int64_t>> todo;
  {
    std::lock_guard lock(releaseMutex_);
    todo.swap(pendingReleases_);
  }
  for (std::size_t i = 0; i < todo.size(); ++i) {
    try {
      Run(pgtask::ReleaseIt, pg::Params().Bytes(todo[i].first).Int8(instance).Int8(todo[i].second));
    } catch (const std::exception&) {
      std::lock_guard lock(releaseMutex_);
      pendingReleases_.insert(pendingReleases_.end(), todo.begin() + static_cast<std::ptrdiff_t>(i), todo.end());
      return;
    }
  }
}

}  // namespace telvaro
