/*
 * Implements the task store over a shared PostgreSQL database. Database operations take state_
 * shared and work through the open PgTaskInstance, while opening and closing swap that instance
 * under the exclusive lock. held_ keeps what is known of each terminal: held, empty, stale, epoch,
 * known row count and generation. With it, several calls return without a statement when a
 * terminal is known empty. A statement that changes a terminal's rows hands the new count back
 * through Counted, with the generation read before it ran. KeepOpening repeats OpenNow on a thread
 * of its own until one succeeds, and Close stops that thread before dropping the instance.
 */
#include "tasks/PgTaskStore.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "records/PgTimestamp.h"
#include "records/Text.h"
#include "tasks/PgFuelEvents.h"
#include "tasks/PgPool.h"
#include "tasks/PgTaskInstance.h"

namespace telvaro {
namespace {

/// A listed task from the columns ID, "Offset", BLK_SIZE, length(CMD), QueuedAt.
QueuedTask ListedTask(const pg::Rows& rows, int r) {
  QueuedTask t;
  t.n = rows.Int(r, 0);
  // The kind follows from the offset and block size; a command has both negative.
  t.kind = TaskKindOf(rows.Int(r, 1), rows.Int(r, 2));
  t.size = rows.Int(r, 3);
  // A null QueuedAt leaves queuedAt at its default.
  if (!rows.Null(r, 4)) t.queuedAt = DateTimeOfPgTimestamp(rows.Int(r, 4));
  return t;
}

}  // namespace

PgTaskStore::PgTaskStore() = default;

// Stops a running KeepOpening thread and drops the open instance, if any.
PgTaskStore::~PgTaskStore() { Close(); }

void PgTaskStore::Open(const std::string& connection, TaskOptions options, std::chrono::seconds lease) {
  // Stops any KeepOpening thread first, so it cannot swap in an instance of its own after this
  // one.
  Close();
  OpenNow(connection, std::move(options), lease);
}

void PgTaskStore::OpenNow(const std::string& connection, TaskOptions options, std::chrono::seconds lease) {
  // Connecting may take seconds: the terminals' operations go on meanwhile.
  auto d = std::make_unique<PgTaskInstance>(connection, std::move(options), lease, held_);
  // The exclusive lock waits for running operations and is held only for the reset and the swap,
  // so no operation runs between them.
  std::unique_lock lock(state_);
  held_.Reset();
  impl_ = std::move(d);
}
void PgTaskStore::KeepOpening(std::string connection, TaskOptions options, std::chrono::seconds lease,
                              std::chrono::seconds pause, std::function<void()> opened) {
  // Close joins any earlier opener thread; assigning a new thread to a still joinable std::thread
  // would call std::terminate.
  Close();
  std::lock_guard lock(openerMutex_);
  // Cleared again, or the stop left by the Close above would end the new thread at once.
  stopOpening_ = false;
  opener_ = std::thread([this, connection = std::move(connection), options = std::move(options), lease, pause,
                         opened = std::move(opened)] {
    std::unique_lock lock(openerMutex_);
    // The predicate form returns false on timeout while not stopped, and true once stopped. The
    // first attempt therefore comes one pause after the call: with pause 5s, after 5 seconds.
    while (!openerWake_.wait_for(lock, pause, [this] { return stopOpening_; })) {
      // The mutex is let go during the attempt, so StopOpening can set the flag without waiting
      // for the connection; its join still waits for the attempt to end.
      lock.unlock();
      try {
        OpenNow(connection, options, lease);
        opened();
        return;
      } catch (const std::exception&) {
        // Still unreachable: try again after the pause.
      }
      lock.lock();
    }
  });
}

void PgTaskStore::StopOpening() noexcept {
  {
    std::lock_guard lock(openerMutex_);
    stopOpening_ = true;
  }
  openerWake_.notify_all();
  if (opener_.joinable()) opener_.join();
}

void PgTaskStore::Close() noexcept {
  StopOpening();
  // The instance is moved out under the lock but destroyed only after state_ is released, so its
  // teardown keeps no reader waiting and later calls find impl_ empty.
  std::unique_ptr<PgTaskInstance> closing;
  {
    std::unique_lock lock(state_);
    closing = std::move(impl_);
  }
}

bool PgTaskStore::IsOpen() const {
  std::shared_lock lock(state_);
  return impl_ != nullptr;
}

bool PgTaskStore::Connected() const {
  std::shared_lock lock(state_);
  return impl_ && impl_->Connected();
}

std::int64_t PgTaskStore::Instance() const {
  std::shared_lock lock(state_);
  return impl_ ? impl_->instance : 0;
}

std::uint64_t PgTaskStore::StatementCount() const {
  std::shared_lock lock(state_);
  return impl_ ? impl_->Pool().StatementCount() : 0;
}

// Takes no lock itself; the reference is good only while the caller holds state_.
PgTaskInstance& PgTaskStore::Db() const {
  if (!impl_) throw std::runtime_error("task database is not open");
  return *impl_;
}

void PgTaskStore::AddTask(std::string_view id, std::int32_t offset, std::int32_t blkNum, std::int32_t blkSize,
                          std::string_view cmd) {
  std::shared_lock lock(state_);
  const std::chrono::seconds ttl = Db().options.commandTtl;
  // Only a command (all three values negative) gets the default lifetime, and only when it is
  // positive. With commandTtl 3600s, AddTask(id, -1, -1, -1, cmd) expires an hour from now; a file
  // block never expires.
  const bool command = offset < 0 && blkNum < 0 && blkSize < 0;
  Insert(id, offset, blkNum, blkSize, cmd, command && ttl.count() > 0 ? std::optional(ttl) : std::nullopt);
}

std::int64_t PgTaskStore::AddCommand(std::string_view id, std::string_view cmd,
                                     std::optional<std::chrono::seconds> ttl) {
  std::shared_lock lock(state_);
  // An explicit ttl wins; otherwise the configured default applies when it is positive.
  if (!ttl && Db().options.commandTtl.count() > 0) ttl = Db().options.commandTtl;
  return Insert(id, -1, -1, -1, cmd, ttl);
}

KeyedCommand PgTaskStore::AddCommandOnce(std::string_view key, std::string_view id, std::string_view cmd,
                                         std::optional<std::chrono::seconds> ttl) {
  // The key is checked and the command digested before the lock, so a malformed key costs no
  // database work.
  CheckIdempotencyKey(key);
  const std::int64_t digest = CommandDigest(cmd);
  std::shared_lock lock(state_);
  PgTaskInstance& d = Db();
  if (!ttl && d.options.commandTtl.count() > 0) ttl = d.options.commandTtl;
  const SystemTime now = d.Now();
  // The key's row is claimed first: an instance racing with the same key waits for
  // this transaction, then finds the key taken and answers with this task.
  PgPool::Transaction tx(d.Pool());
  const pg::Rows claimed = d.Run(
      pgtask::ClaimKey,
      pg::Params().Bytes(key).Bytes(id).Int8(digest).Time(now).Time(now - IdempotencyKeyLifetime));
  // No row back means this call did not claim the key, so the existing claim is read instead.
  if (claimed.Count() == 0) {
    const pg::Rows used = d.Run(pgtask::FindKey, pg::Params().Bytes(key));
    // Gone already: removed by a sweep that found it expired since the claim.
    if (used.Count() == 0) throw std::runtime_error("the idempotency key expired while it was used");
    // The same key for another terminal or another command is refused. The same terminal and
    // command returns the first task with the duplicate flag set.
    if (used.Bytes(0, 0) != id || used.Int(0, 1) != digest)
      throw IdempotencyKeyReused("the idempotency key was used for another command");
    return {used.Int(0, 2), true};
  }
  // Runs inside tx, like SetKey. Commit is reached only when both succeed, and a TaskLimitReached
  // from Insert leaves tx uncommitted.
  const std::int64_t n = Insert(id, -1, -1, -1, cmd, ttl);
  d.Run(pgtask::SetKey, pg::Params().Bytes(key).Int8(n));
  tx.Commit();
  return {n, false};
}

std::int64_t PgTaskStore::Insert(std::string_view id, std::int32_t offset, std::int32_t blkNum, std::int32_t blkSize,
                                 std::string_view cmd, std::optional<std::chrono::seconds> ttl) {
  PgTaskInstance& d = Db();
  const SystemTime now = d.Now();
  // The per-terminal bound goes with the insert; an empty result means the bound refused the task.
  const int bound = TaskBound(d.options, offset, blkNum, blkSize);
  const pg::Rows rows = d.Run(pgtask::Add, pg::Params()
                                               .Bytes(id)
                                               .Int4(offset)
                                               .Int4(blkNum)
                                               .Int4(blkSize)
                                               .Bytes(cmd)
                                               .Time(now)
                                               .Time(ttl ? std::optional(now + *ttl) : std::nullopt)
                                               .Text(d.channel)
                                               .Int4(bound));
  if (rows.Count() == 0) throw TaskLimitReached(id, bound);
  // The terminal's row count is no longer known, so the next hand-out asks the database again.
  held_.Touch(id);
  return rows.Int(0, 0);
}

TaskBlock PgTaskStore::GetFirstTaskBlock(std::string_view id) {
  std::shared_lock lock(state_);
  PgTaskInstance& d = Db();
  HeldTerminals::Known k = held_.Look(id);
  // No statement is sent for a terminal not held here, known to have no rows, or marked stale.
  if (!k.held || k.empty || k.stale) return {};
  // While the database cannot be reached nothing can be handed out; every batch of
  // every terminal would only log the same failure, which the watcher logs once.
  if (!d.Reachable()) return {};
  // Epoch 0 means the hold is not yet recorded in the database. It is recorded now and read again,
  // and hand-out goes on only if that gave an epoch.
  if (k.epoch == 0) {
    RecordHold(d, id);
    k = held_.Look(id);
    if (!k.held || k.empty || k.stale || k.epoch == 0) return {};
  }
  // The lease goes as seconds in a double. The result rows are tagged by column 0: 0 is the task
  // handed out, 1 an expired task removed, 2 the rows left, 3 whether this instance still holds
  // the terminal.
  const pg::Rows rows = d.Run(pgtask::Take, pg::Params()
                                                .Bytes(id)
                                                .Int8(d.instance)
                                                .Int8(k.epoch)
                                                .Time(d.Now())
                                                .Float8(static_cast<double>(d.lease.count())));
  TaskBlock block;
  std::vector<std::string> expired;
  int count = 0;
  bool holder = false;
  for (int r = 0; r < rows.Count(); ++r) {
    switch (rows.Int(r, 0)) {
      case 0:
        // BLK_NUM 1 marks that a task was found; an empty block keeps the defaults.
        block.BLK_NUM = 1;
        block.CMD = rows.Bytes(r, 2);
        break;
      case 1:
        expired.push_back(ExpiredLine(rows.Int(r, 1), id, static_cast<std::int32_t>(rows.Int(r, 3)),
                                      static_cast<std::int32_t>(rows.Int(r, 4)),
                                      static_cast<std::size_t>(rows.Int(r, 5))));
        break;
      case 2: count = static_cast<int>(rows.Int(r, 1)); break;
      case 3: holder = rows.Int(r, 1) > 0; break;
    }
  }
  // Off carries the row count of the tag 2 row, or 0 when none came back.
  block.Off = count;
  // Another instance holds the terminal now: this connection is the stale one.
  if (!holder) held_.MarkStale(id, k.epoch);
  // Counted gets the generation read before the statement ran.
  held_.Counted(id, k.gen, count);
  if (d.options.expired) d.options.expired->Add(expired.size());
  // Expired tasks are counted and logged only after all rows are read.
  for (std::string& line : expired) d.Log(std::move(line));
  return block;
}

void PgTaskStore::RecordHold(PgTaskInstance& d, std::string_view id) {
  // Read before HoldIt so its generation predates the statement.
  const HeldTerminals::Known k = held_.Look(id);
  const pg::Rows rows = d.Run(pgtask::HoldIt, pg::Params().Bytes(id).Int8(d.instance).Time(d.Now()));
  // HoldIt gives the epoch in column 0 and the terminal's row count in column 1. The count is
  // stored only when Recorded accepts the epoch.
  if (!held_.Recorded(id, rows.Int(0, 0))) return;
  held_.Counted(id, k.gen, static_cast<int>(rows.Int(0, 1)));
}

void PgTaskStore::DelTask(std::string_view id) noexcept {
  try {
    std::shared_lock lock(state_);
    if (!impl_) return;
    const HeldTerminals::Known k = held_.Look(id);
    // Known empty: nothing to delete, no statement sent.
    if (k.empty) return;
    try {
      const pg::Rows rows = impl_->Run(pgtask::Del, pg::Params().Bytes(id).Int8(impl_->instance));
      // Only held terminals have their count stored; the statement still runs for others.
      if (k.held) held_.Counted(id, k.gen, static_cast<int>(rows.Int(0, 0)));
    } catch (const std::exception& e) {
      // Said, so that a command written again can be told apart.
      impl_->Log("Could not delete the written task of " + DisplayText(id) + ": " + e.what());
    }
  } catch (...) {
    // A failed delete leaves the tasks queued; they are written again, as before.
  }
}

void PgTaskStore::DelOldTaskBlocksOffset(std::string_view id, std::int32_t offset) {
  std::shared_lock lock(state_);
  PgTaskInstance& d = Db();
  const HeldTerminals::Known k = held_.Look(id);
  if (k.empty) return;
  const pg::Rows rows = d.Run(pgtask::DelOld, pg::Params().Bytes(id).Int4(offset));
  if (k.held) held_.Counted(id, k.gen, static_cast<int>(rows.Int(0, 0)));
}

void PgTaskStore::StopFileTransmit(std::string_view id) {
  std::shared_lock lock(state_);
  PgTaskInstance& d = Db();
  const HeldTerminals::Known k = held_.Look(id);
  if (k.empty) return;
  const pg::Rows rows = d.Run(pgtask::Stop, pg::Params().Bytes(id));
  if (k.held) held_.Counted(id, k.gen, static_cast<int>(rows.Int(0, 0)));
}

int PgTaskStore::CountCommandsFor(std::string_view id) {
  std::shared_lock lock(state_);
  PgTaskInstance& d = Db();
  const HeldTerminals::Known k = held_.Look(id);
  if (k.empty) return 0;
  // A count of 0 or more is answered from memory; a negative one means unknown.
  if (k.rows >= 0) return k.rows;
  const int rows = static_cast<int>(d.Run(pgtask::Count, pg::Params().Bytes(id)).Int(0, 0));
  if (k.held) held_.Counted(id, k.gen, rows);
  return rows;
}

void PgTaskStore::ReleaseTaken(std::string_view id) noexcept {
  try {
    std::shared_lock lock(state_);
    if (!impl_) return;
    if (held_.Look(id).empty) return;
    impl_->Run(pgtask::Untake, pg::Params().Bytes(id).Int8(impl_->instance));
    // Untaken rows may be handed out again, so the stored count is dropped.
    held_.Touch(id);
  } catch (...) {
    // Left taken by this instance, the task is handed out again by it all the same;
    // after its lease, by any other.
  }
}

void PgTaskStore::AddTogether(const std::function<void()>& add) {
  // The additions take the shared lock again on this thread; readers are preferred,
  // so a Close waiting meanwhile does not block them.
  std::shared_lock lock(state_);
  PgPool::Transaction tx(Db().Pool());
  add();
  // Commit runs only if add returns; an exception from add leaves tx uncommitted.
  tx.Commit();
}

std::vector<QueuedTask> PgTaskStore::ListTasks(std::string_view id) {
  std::shared_lock lock(state_);
  PgTaskInstance& d = Db();
  // The current time lets the statement leave out tasks whose lifetime has passed.
  const pg::Rows rows = d.Run(pgtask::List, pg::Params().Bytes(id).Time(d.Now()));
  std::vector<QueuedTask> out;
  out.reserve(static_cast<std::size_t>(rows.Count()));
  for (int r = 0; r < rows.Count(); ++r) out.push_back(ListedTask(rows, r));
  return out;
}

RemovedTasks PgTaskStore::RemoveTasks(std::string_view id) {
  std::shared_lock lock(state_);
  PgTaskInstance& d = Db();
  const HeldTerminals::Known k = held_.Look(id);
  // Unlike the other deletes, this runs even for a terminal known empty.
  const pg::Rows rows = d.Run(pgtask::RemoveAll, pg::Params().Bytes(id));
  RemovedTasks removed;
  for (int r = 0; r < rows.Count(); ++r) {
    switch (TaskKindOf(rows.Int(r, 0), rows.Int(r, 1))) {
      case TaskKind::Command: ++removed.commands; break;
      case TaskKind::FileBlock: ++removed.fileBlocks; break;
      case TaskKind::Acknowledgement: ++removed.acknowledgements; break;
    }
  }
  // Every row of the terminal is gone, so a held terminal's count is set to 0.
  if (k.held) held_.Counted(id, k.gen, 0);
  return removed;
}

std::optional<QueuedTask> PgTaskStore::RemoveTask(std::string_view id, std::int64_t n) {
  std::shared_lock lock(state_);
  PgTaskInstance& d = Db();
  const pg::Rows rows = d.Run(pgtask::RemoveOne, pg::Params().Bytes(id).Int8(n));
  // No row back means no task numbered n for that terminal.
  if (rows.Count() == 0) return std::nullopt;
  // The rows left are unknown here: counted again at the next hand-out.
  held_.Touch(id);
  return ListedTask(rows, 0);
}

std::int64_t PgTaskStore::QueuedTaskCount() const {
  std::shared_lock lock(state_);
  // Checks impl_ directly instead of Db(), so a closed store answers 0 without throwing.
  if (!impl_) return 0;
  return impl_->Run(pgtask::CountAll, pg::Params()).Int(0, 0);
}

int PgTaskStore::CountFileCommandsFor(std::string_view id) {
  std::shared_lock lock(state_);
  PgTaskInstance& d = Db();
  if (held_.Look(id).empty) return 0;
  return static_cast<int>(d.Run(pgtask::CountFiles, pg::Params().Bytes(id)).Int(0, 0));
}

void PgTaskStore::AddFuelEvent(const FuelEvent& e) {
  std::shared_lock lock(state_);
  AddPgFuelEvent(Db(), e);
}

std::string PgTaskStore::GetFuelReport(std::string_view request) {
  std::shared_lock lock(state_);
  return PgFuelReport(Db(), request);
}

int PgTaskStore::RemoveExpired() {
  std::shared_lock lock(state_);
  PgTaskInstance& d = Db();
  const SystemTime now = d.Now();
  // Keys older than their lifetime go first; only the expired tasks are counted, logged and
  // returned.
  d.Run(pgtask::ExpireKeys, pg::Params().Time(now - IdempotencyKeyLifetime));
  const pg::Rows rows = d.Run(pgtask::Expire, pg::Params().Time(now));
  if (d.options.expired) d.options.expired->Add(static_cast<std::uint64_t>(rows.Count()));
  for (int r = 0; r < rows.Count(); ++r)
    d.Log(ExpiredLine(rows.Int(r, 0), rows.Bytes(r, 1), static_cast<std::int32_t>(rows.Int(r, 2)),
                      static_cast<std::int32_t>(rows.Int(r, 3)), static_cast<std::size_t>(rows.Int(r, 4))));
  return rows.Count();
}

void PgTaskStore::Hold(std::string_view id) noexcept {
  try {
    // Noted in memory before the lock, even while no database is open.
    held_.Hold(id);
    std::shared_lock lock(state_);
    if (impl_) RecordHold(*impl_, id);
  } catch (...) {
    // Recorded at the terminal's first hand-out instead.
  }
}

void PgTaskStore::Release(std::string_view id) noexcept {
  const std::int64_t epoch = held_.Release(id);
  // Epoch 0 means the hold was never recorded in the database, so there is nothing to release
  // there.
  if (epoch == 0) return;
  std::shared_lock lock(state_);
  if (impl_) impl_->ReleaseHold(id, epoch);
}

}  // namespace telvaro
