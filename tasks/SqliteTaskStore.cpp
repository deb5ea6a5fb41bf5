/*
 * Keeps the task queue and fuel journal in a SQLite file held by SqliteTaskFile. Each public
 * operation takes the recursive mutex, reaches the open file through Db(), and runs one of the
 * file's prepared statements. The in-memory per-terminal row counts are checked first, so a
 * terminal with nothing queued returns without a query. Each write that adds rows calls Added, and
 * each delete passes db.Changes() to Forget, which keeps those counts equal to the table. Expired
 * tasks are removed under the lock while their log lines are gathered, and Tell writes the lines
 * only after the lock is released.
 */
#include "tasks/SqliteTaskStore.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <unordered_map>

#include "records/Text.h"
#include "sql/Sqlite.h"
#include "tasks/SqliteTaskFile.h"

namespace telvaro {
namespace {

/// Seconds since 1970, the lifetimes' unit in the file.
double UnixSeconds(SystemTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

/// A listed task from the columns ID, "Offset", BLK_SIZE, length(CMD), QueuedAt.
QueuedTask ListedTask(const sqlite::Statement::Use& q) {
  QueuedTask t;
  t.n = q.ColumnInt(0);
  // The kind is decided from the offset and block size alone, by the same negative-value rule
  // ExpiredLine uses.
  t.kind = TaskKindOf(q.ColumnInt(1), q.ColumnInt(2));
  t.size = q.ColumnInt(3);
  // A NULL QueuedAt leaves queuedAt at its default.
  if (!q.IsNull(4)) t.queuedAt = q.ColumnReal(4);
  return t;
}

}  // namespace

SqliteTaskStore::SqliteTaskStore() = default;

SqliteTaskStore::~SqliteTaskStore() { Close(); }

void SqliteTaskStore::Open(const std::string& path, TaskOptions options) {
  std::lock_guard lock(mutex_);
  // The old file is closed before the new one opens. If the SqliteTaskFile constructor throws,
  // impl_ stays null, the store reads as closed, and options_ keeps its old value.
  impl_.reset();
  // The new SqliteTaskFile adds its counted rows into queued_, so queued_ has to start from zero.
  queued_ = 0;
  impl_ = std::make_unique<SqliteTaskFile>(path, queued_);
  // With the clock filled in, options_.now() can be called everywhere without a check.
  if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };
  options_ = std::move(options);
}

void SqliteTaskStore::Close() noexcept {
  std::lock_guard lock(mutex_);
  impl_.reset();
  queued_ = 0;
}

bool SqliteTaskStore::IsOpen() const {
  std::lock_guard lock(mutex_);
  return impl_ != nullptr;
}

SqliteTaskFile& SqliteTaskStore::Db() const {
  // Db takes no lock of its own, so every caller holds mutex_ already.
  if (!impl_) throw std::runtime_error("task database is not open");
  return *impl_;
}

void SqliteTaskStore::AddTask(std::string_view id, std::int32_t offset, std::int32_t blkNum, std::int32_t blkSize,
                  std::string_view cmd) {
  std::lock_guard lock(mutex_);
  // Only a task with all three values negative is a plain command and gets the command lifetime.
  // For example, (-1,-1,-1) gets commandTtl when that is positive, while an acknowledgement
  // (2048,-1,-1) or a file block (0,0,1024) gets no lifetime.
  const bool command = offset < 0 && blkNum < 0 && blkSize < 0;
  Insert(id, offset, blkNum, blkSize, cmd, command && options_.commandTtl.count() > 0 ? std::optional(options_.commandTtl) : std::nullopt);
}

std::int64_t SqliteTaskStore::AddCommand(std::string_view id, std::string_view cmd, std::optional<std::chrono::seconds> ttl) {
  std::lock_guard lock(mutex_);
  // An explicit ttl wins. Without one, commandTtl applies when it is positive; otherwise the
  // command never expires.
  if (!ttl && options_.commandTtl.count() > 0) ttl = options_.commandTtl;
  return Insert(id, -1, -1, -1, cmd, ttl);
}

KeyedCommand SqliteTaskStore::AddCommandOnce(std::string_view key, std::string_view id, std::string_view cmd,
                                             std::optional<std::chrono::seconds> ttl) {
  // The key is checked and the digest is computed before the lock is taken, so a bad key throws
  // without touching the database.
  CheckIdempotencyKey(key);
  const std::int64_t digest = CommandDigest(cmd);
  std::lock_guard lock(mutex_);
  SqliteTaskFile& d = Db();
  if (!ttl && options_.commandTtl.count() > 0) ttl = options_.commandTtl;
  const SystemTime now = options_.now();
  {
    auto used = d.findKey.Bind();
    used.Blob(1, key);
    // A key past its lifetime is taken over as a new one.
    if (used.Step() && used.ColumnReal(3) > UnixSeconds(now - IdempotencyKeyLifetime)) {
      // A live key counts as a repeat only for the same terminal and the same command digest. The
      // repeat returns the first task's number with repeated set and inserts nothing; any other
      // live use throws.
      if (used.ColumnBytes(0) != id || used.ColumnInt(1) != digest)
        throw IdempotencyKeyReused("the idempotency key was used for another command");
      return {used.ColumnInt(2), true};
    }
  }
  // The task and its key are kept together, or neither; inside AddTogether, with its
  // transaction.
  std::optional<sqlite::Transaction> tx;
  // Inside AddTogether a transaction is already open, so none is nested here, and a rollback is
  // left to AddTogether, which recounts.
  if (!d.db.InTransaction()) tx.emplace(d.db);
  std::int64_t n = 0;
  try {
    // n stays 0 when Insert throws before inserting (for example TaskLimitReached). The counts
    // were not raised in that case, so no recount is needed.
    n = Insert(id, -1, -1, -1, cmd, ttl);
    // The key row stores the key, the terminal, the digest, the task's number and the time, in the
    // columns findKey reads back.
    d.putKey.Bind().Blob(1, key).Text(2, id).Int(3, digest).Int(4, n).Real(5, UnixSeconds(now)).Run();
    if (tx) tx->Commit();
  } catch (...) {
    // Only this call's own transaction is rolled back by destroying it. Inside AddTogether, the
    // outer catch recounts instead.
    if (tx && n != 0) {
      tx.reset();
      // Rolled back by now: the count the insert raised is counted anew.
      d.CountRows();
    }
    throw;
  }
  return {n, false};
}

std::int64_t SqliteTaskStore::Insert(std::string_view id, std::int32_t offset, std::int32_t blkNum, std::int32_t blkSize,
                         std::string_view cmd, std::optional<std::chrono::seconds> ttl) {
  SqliteTaskFile& d = Db();
  // The bound is 0 for acknowledgements and later upload blocks, so those are never refused.
  const int bound = TaskBound(options_, offset, blkNum, blkSize);
  // The memory count includes every kind of row, so a count below the bound already proves the
  // insert allowed. Only at or above it does SQLite count the bounded rows. For example, with a
  // bound of 10 and 10 rows of which 3 are acknowledgements, countBounded answers 7 and the task
  // is queued.
  if (bound > 0 && d.RowsOf(id) >= bound) {
    // Only a terminal with that many rows of any kind can have that many counted.
    auto counted = d.countBounded.Bind();
    counted.Text(1, id).Real(2, UnixSeconds(options_.now()));
    if (counted.Step() && counted.ColumnInt(0) >= bound) throw TaskLimitReached(id, bound);
  }
  auto q = d.addTask.Bind();
  // The sixth parameter is 1 for a file block (blkSize >= 0) and 0 otherwise.
  q.Text(1, id).Int(2, offset).Int(3, blkNum).Int(4, blkSize).Blob(5, cmd).Int(6, blkSize >= 0 ? 1 : 0);
  // The lifetime is stored as an absolute expiry in Unix seconds on the injected clock. Without a
  // ttl, parameter 7 is left unbound.
  if (ttl) q.Real(7, UnixSeconds(options_.now() + *ttl));
  q.Real(8, NowUtc());
  // The insert yields the new row's number as a result row. Step reads it and Run finishes the
  // statement.
  if (!q.Step()) throw std::runtime_error("the new task has no number");
  const std::int64_t n = q.ColumnInt(0);
  q.Run();
  // The count is raised only after the row exists.
  d.Added(id);
  return n;
}

void SqliteTaskStore::RemoveExpired(sqlite::Statement& statement, std::string_view id, std::vector<std::string>& lines) {
  SqliteTaskFile& d = Db();
  std::vector<std::string> ids;
  {
    auto q = statement.Bind();
    // The per-terminal statement takes the terminal and now; the one for all terminals takes now
    // alone.
    if (!id.empty()) q.Text(1, id).Real(2, UnixSeconds(options_.now()));
    else q.Real(1, UnixSeconds(options_.now()));
    while (q.Step()) {
      // The result columns are the number, terminal, offset, block size and byte length, in that
      // order.
      ids.emplace_back(q.ColumnBytes(1));
      lines.push_back(ExpiredLine(q.ColumnInt(0), ids.back(), static_cast<std::int32_t>(q.ColumnInt(2)),
                                  static_cast<std::int32_t>(q.ColumnInt(3)), static_cast<std::size_t>(q.ColumnInt(4))));
    }
  }
  // Each removed row lowers its terminal's count by one, and only after the statement has
  // finished.
  for (const std::string& gone : ids) d.Forget(gone, 1);
}

void SqliteTaskStore::Tell(std::vector<std::string>& lines) const {
  // The counter grows by the number of lines even without a log. The lines are moved out, so the
  // vector's strings are emptied.
  if (options_.expired) options_.expired->Add(lines.size());
  if (!options_.log) return;
  for (std::string& line : lines) options_.log->Append(std::move(line));
}

int SqliteTaskStore::RemoveExpired() {
  std::vector<std::string> expired;
  {
    std::lock_guard lock(mutex_);
    SqliteTaskFile& d = Db();
    // Keys whose stored time is older than now minus IdempotencyKeyLifetime are deleted. They are
    // not included in the returned count.
    d.expireKeys.Bind().Real(1, UnixSeconds(options_.now() - IdempotencyKeyLifetime)).Run();
    RemoveExpired(d.expireAll, {}, expired);
  }
  Tell(expired);
  return static_cast<int>(expired.size());
}

TaskBlock SqliteTaskStore::GetFirstTaskBlock(std::string_view id) {
  std::vector<std::string> expired;
  // The work runs in FirstTaskBlock so that its lock is released before Tell logs.
  TaskBlock block = FirstTaskBlock(id, expired);
  Tell(expired);
  return block;
}

TaskBlock SqliteTaskStore::FirstTaskBlock(std::string_view id, std::vector<std::string>& expired) {
  std::lock_guard lock(mutex_);
  SqliteTaskFile& d = Db();
  TaskBlock block;
  // The first check spares SQLite for an empty terminal. The second is needed because expiry may
  // have removed the last rows.
  if (d.RowsOf(id) == 0) return block;
  // A command past its lifetime goes instead of being written.
  RemoveExpired(d.expireOf, id, expired);
  if (d.RowsOf(id) == 0) return block;
  std::int64_t taskId = 0;
  {
    auto q = d.firstTask.Bind();
    q.Text(1, id);
    if (!q.Step()) {
      // Not while the counts are true; should they ever be wrong, the table wins.
      d.Forget(id, d.RowsOf(id));
      return block;
    }
    taskId = q.ColumnInt(0);
    block.CMD = q.ColumnBytes(1);
  }
  // The row is only marked taken; it stays counted until DelTask deletes it or ReleaseTaken frees
  // it.
  d.markTaken.Bind().Int(1, taskId).Run();
  block.BLK_NUM = 1;
  // Off is the terminal's row count including this task; re-entering the recursive mutex is
  // allowed. For example, 3 queued rows give Off 3.
  block.Off = CountCommandsFor(id);
  return block;
}

void SqliteTaskStore::DelTask(std::string_view id) noexcept {
  try {
    std::lock_guard lock(mutex_);
    // A closed store or an empty terminal returns quietly, so DelTask never throws even when
    // closed.
    if (!impl_ || impl_->RowsOf(id) == 0) return;
    impl_->delTaken.Bind().Text(1, id).Run();
    // Changes() is the number of taken rows the delete removed, and that many are forgotten.
    impl_->Forget(id, impl_->db.Changes());
  } catch (...) {
    // A failed delete leaves the tasks queued; they are written again, as before.
  }
}

void SqliteTaskStore::AddTogether(const std::function<void()>& add) {
  std::lock_guard lock(mutex_);
  SqliteTaskFile& d = Db();
  try {
    sqlite::Transaction tx(d.db);
    // Every Added that add() causes is kept in memory before the commit. A failure anywhere undoes
    // the rows but not those counts, hence the recount below.
    add();
    tx.Commit();
  } catch (...) {
    // Rolled back by now: the counts the additions raised are counted anew.
    d.CountRows();
    throw;
  }
}

void SqliteTaskStore::ReleaseTaken(std::string_view id) noexcept {
  try {
    std::lock_guard lock(mutex_);
    if (!impl_ || impl_->RowsOf(id) == 0) return;
    // The rows stay queued, so the counts do not change.
    impl_->releaseTaken.Bind().Text(1, id).Run();
  } catch (...) {
    // Left taken, the task is still handed out again; only a DelTask could drop it.
  }
}

void SqliteTaskStore::DelOldTaskBlocksOffset(std::string_view id, std::int32_t offset) {
  std::lock_guard lock(mutex_);
  SqliteTaskFile& d = Db();
  if (d.RowsOf(id) == 0) return;
  d.delOldBlocks.Bind().Text(1, id).Int(2, offset).Run();
  // The count drops by exactly the rows the statement deleted.
  d.Forget(id, d.db.Changes());
}

void SqliteTaskStore::StopFileTransmit(std::string_view id) {
  std::lock_guard lock(mutex_);
  SqliteTaskFile& d = Db();
  if (d.RowsOf(id) == 0) return;
  d.stopFile.Bind().Text(1, id).Run();
  d.Forget(id, d.db.Changes());
}

int SqliteTaskStore::CountCommandsFor(std::string_view id) {
  std::lock_guard lock(mutex_);
  // This answers from memory: all of the terminal's rows, whatever their kind, without a query.
  return Db().RowsOf(id);
}

int SqliteTaskStore::CountFileCommandsFor(std::string_view id) {
  std::lock_guard lock(mutex_);
  SqliteTaskFile& d = Db();
  // A terminal with no rows answers 0 without a query. If countFiles yields no row, the answer is
  // 0 as well.
  if (d.RowsOf(id) == 0) return 0;
  auto q = d.countFiles.Bind();
  q.Text(1, id);
  return q.Step() ? static_cast<int>(q.ColumnInt(0)) : 0;
}

std::vector<QueuedTask> SqliteTaskStore::ListTasks(std::string_view id) {
  std::lock_guard lock(mutex_);
  SqliteTaskFile& d = Db();
  std::vector<QueuedTask> out;
  if (d.RowsOf(id) == 0) return out;
  auto q = d.listTasks.Bind();
  // The injected clock's now is the second parameter, alongside the terminal.
  q.Text(1, id).Real(2, UnixSeconds(options_.now()));
  while (q.Step()) out.push_back(ListedTask(q));
  return out;
}

RemovedTasks SqliteTaskStore::RemoveTasks(std::string_view id) {
  std::lock_guard lock(mutex_);
  SqliteTaskFile& d = Db();
  RemovedTasks removed;
  if (d.RowsOf(id) == 0) return removed;
  // This connection is the file's only user and the lock is held: nothing is queued
  // between the listing and the delete.
  for (const QueuedTask& t : ListTasks(id)) {
    switch (t.kind) {
      case TaskKind::Command: ++removed.commands; break;
      case TaskKind::FileBlock: ++removed.fileBlocks; break;
      case TaskKind::Acknowledgement: ++removed.acknowledgements; break;
    }
  }
  d.delAll.Bind().Text(1, id).Run();
  d.Forget(id, d.db.Changes());
  return removed;
}

std::optional<QueuedTask> SqliteTaskStore::RemoveTask(std::string_view id, std::int64_t n) {
  std::lock_guard lock(mutex_);
  SqliteTaskFile& d = Db();
  if (d.RowsOf(id) == 0) return std::nullopt;
  QueuedTask task;
  {
    auto q = d.taskOf.Bind();
    // The lookup binds both the terminal and the number, so another terminal's task number yields
    // nullopt.
    q.Text(1, id).Int(2, n);
    if (!q.Step()) return std::nullopt;
    task = ListedTask(q);
  }
  // delOne deletes by number alone; the terminal was already checked by the lookup above.
  d.delOne.Bind().Int(1, n).Run();
  d.Forget(id, d.db.Changes());
  return task;
}

void SqliteTaskStore::AddFuelEvent(const FuelEvent& e) {
  std::lock_guard lock(mutex_);
  // Fuel events are kept apart from the task rows and leave the counts untouched.
  Db().addFuel.Bind()
      .Text(1, e.ID)
      .Real(2, e.utc)
      .Int(3, e.ev)
      .Real(4, e.Lat)
      .Real(5, e.Lon)
      .Real(6, e.speed)
      .Text(7, e.keyid)
      .Int(8, e.fuel)
      .Int(9, e.fs1)
      .Int(10, e.fs2)
      .Run();
}

std::string SqliteTaskStore::GetFuelReport(std::string_view request) {
  std::lock_guard lock(mutex_);
  // ReportPeriod can throw std::invalid_argument before any query runs.
  const auto [from, to] = ReportPeriod(request, options_.format);
  std::string out;
  auto q = Db().fuelReport.Bind();
  q.Real(1, from).Real(2, to);
  while (q.Step()) {
    // NULL columns become empty optionals; ID and keyid are always read as bytes.
    const auto integer = [&](int col) { return q.IsNull(col) ? std::nullopt : std::optional(q.ColumnInt(col)); };
    const auto real = [&](int col) { return q.IsNull(col) ? std::nullopt : std::optional(q.ColumnReal(col)); };
    AppendFuelRow(out,
                  {.cnt = integer(0),
                   .ID = q.ColumnBytes(1),
                   .utcdate = real(2),
                   .a_event = integer(3),
                   .lat = real(4),
                   .lon = real(5),
                   .speed = real(6),
                   .keyid = q.ColumnBytes(7),
                   .fuel = integer(8),
                   .Fuelsensor1 = integer(9),
                   .Fuelsensor2 = integer(10)},
                  options_.format);
  }
  return out;
}

}  // namespace telvaro
