/*
 * Lends pooled connections slot by slot. AcquireSlot marks a live, free slot busy and waits on
 * free_ for one. GiveBack clears the busy flag and drops a connection no longer Ok. Repair
 * reconnects empty slots outside the lock. A Transaction pins its connection in the thread_local
 * pinned_, so Run and nested Transactions on that thread reuse it.
 */
#include "tasks/PgPool.h"

#include <algorithm>
#include <stdexcept>

namespace telvaro {

thread_local PgPool::Pinned PgPool::pinned_;

PgPool::PgPool(std::size_t size, Connect connect, std::chrono::milliseconds statementTimeout,
               std::chrono::milliseconds leaseWait)
    : connect_(std::move(connect)), statementTimeout_(statementTimeout), leaseWait_(leaseWait), slots_(size) {
  for (Slot& s : slots_) s.conn = connect_();
}

PgPool::Lease PgPool::Acquire() { return Lease(*this, AcquireSlot()); }

std::size_t PgPool::AcquireSlot() {
  std::unique_lock lock(mutex_);
  // The deadline is fixed once, so wakeups that find nothing free do not extend the wait beyond
  // leaseWait.
  const auto deadline = pg::Clock::now() + leaseWait_;
  for (;;) {
    bool anyUp = false;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i].conn) continue;
      anyUp = true;
      if (slots_[i].busy) continue;
      slots_[i].busy = true;
      return i;
    }
    // With every slot lost, it fails at once instead of waiting for a repair.
    if (!anyUp) throw std::runtime_error("the task database is not connected");
    if (free_.wait_until(lock, deadline) == std::cv_status::timeout)
      throw std::runtime_error("the task database is busy");
  }
}

void PgPool::GiveBack(std::size_t slot) noexcept {
  {
    std::lock_guard lock(mutex_);
    Slot& s = slots_[slot];
    // The dropped connection leaves a null slot, which Acquire skips until Repair remakes it.
    if (s.conn && !s.conn->Ok()) s.conn.reset();
    s.busy = false;
  }
  free_.notify_one();
}

pg::Rows PgPool::Run(const char* name, const pg::Params& params) {
  statements_.fetch_add(1, std::memory_order_relaxed);
  // The pinned connection is already lent to the Transaction's lease, so no lease is taken.
  if (pinned_.pool == this) return pinned_.conn->ExecPrepared(name, params, StatementDeadline());
  Lease c = Acquire();
  return c->ExecPrepared(name, params, StatementDeadline());
}

bool PgPool::Reachable() {
  std::lock_guard lock(mutex_);
  return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.conn != nullptr; });
}

void PgPool::Repair() {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    {
      std::lock_guard lock(mutex_);
      if (slots_[i].conn || slots_[i].busy) continue;
      // Busy keeps Acquire and other Repair calls away from the slot while connect_ runs unlocked.
      slots_[i].busy = true;
    }
    std::unique_ptr<pg::Connection> c;
    try {
      c = connect_();
    } catch (const std::exception&) {
      // Still unreachable: tried again at the next repair.
    }
    {
      std::lock_guard lock(mutex_);
      // On failure c is null, and the slot stays lost.
      slots_[i].conn = std::move(c);
      slots_[i].busy = false;
    }
    free_.notify_one();
  }
}

PgPool::Transaction::Transaction(PgPool& pool) : pool_(pool) {
  // A nested one takes no lease and no transaction, so Commit and the destructor do nothing.
  if (pinned_.pool == &pool_) return;  // part of the one open on this thread
  lease_.emplace(pool_, pool_.AcquireSlot());
  tx_.emplace(**lease_, pool_.statementTimeout_);
  // Set only after the transaction began; if that throws, the lease gives the slot back and
  // nothing is pinned.
  pinned_ = {&pool_, &**lease_};
}

PgPool::Transaction::~Transaction() {
  // This thread's statements go to the pool again; an uncommitted transaction rolls back.
  if (tx_) pinned_ = {};
}

void PgPool::Transaction::Commit() {
  if (!tx_) return;
  // Unpinned first, so a throwing Commit still leaves this thread's later statements on the pool.
  pinned_ = {};
  tx_->Commit();
}

}  // namespace telvaro
