/*
 * Holds the record log's terminals in memory, looked up both by name and by tid. For each terminal
 * it keeps the last sequence number and arrival, the newest valid position, and a block builder
 * for records committed but not yet flushed. Committed feeds the builders after each batch.
 * ForEachPending hands the builders to the flush, and Flushed then empties all of them. Forget
 * removes terminals, and the queries read this state under the same mutex.
 */
#include "recordlog/LiveTerminals.h"

namespace telvaro {

void LiveTerminals::Load(Terminal terminal) {
  std::lock_guard lock(mutex_);
  byName_[terminal.name] = terminal.tid;
  // `pending_` is the total of all builders' counts; a loaded terminal adds the records it already
  // has pending.
  pending_ += terminal.pending.Count();
  byTid_[terminal.tid] = std::move(terminal);
}

void LiveTerminals::Committed(const LogBatch& batch, std::span<const LogEntry> entries, std::uint64_t firstSeq,
                              std::span<const std::int64_t> tids) {
  std::lock_guard lock(mutex_);
  Terminal* t = nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Terminals send in runs: look up only when the terminal changes.
    if (!t || t->tid != tids[i]) {
      // A tid seen for the first time here gets a new entry, named after the entry's terminal
      // column.
      auto [it, added] = byTid_.try_emplace(tids[i]);
      t = &it->second;
      if (added) {
        t->tid = tids[i];
        t->name = entries[i].columns.terminal;
        byName_[t->name] = t->tid;
      }
    }
    const RecordColumns& c = entries[i].columns;
    // A batch's entries carry consecutive sequence numbers; with `firstSeq` 500, the third entry
    // is 502.
    const std::uint64_t seq = firstSeq + i;
    t->lastSeq = seq;
    t->lastArrival = c.arrival;
    t->pending.Add(c.recordTime, seq, c.arrival, c.dataFrame, batch.Image(entries[i]));
    ++pending_;
    // The last position is the newest fix, not the last to arrive: a terminal that
    // sends what it stored while out of reach must not move back on the map.
    if (HasValidPosition(c) && (!t->position || c.recordTime >= t->position->recordTime)) {
      if (!t->position) t->position.emplace();
      // Only the RecordColumns part is overwritten; `seq` is set on the next line.
      static_cast<RecordColumns&>(*t->position) = c;
      t->position->seq = seq;
    }
  }
}

std::size_t LiveTerminals::PendingCount() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

void LiveTerminals::ForEachPending(const std::function<void(const Terminal&)>& store) const {
  for (const auto& [tid, t] : byTid_)
    if (!t.pending.Empty()) store(t);
}

void LiveTerminals::Flushed() {
  std::lock_guard lock(mutex_);
  // Every builder is emptied at once, so the total resets to zero.
  for (auto& [tid, t] : byTid_) t.pending.Clear();
  pending_ = 0;
}

void LiveTerminals::Forget(std::span<const std::int64_t> tids) {
  std::lock_guard lock(mutex_);
  for (std::int64_t tid : tids) {
    const auto it = byTid_.find(tid);
    if (it == byTid_.end()) continue;
    // The removed terminal's pending records leave the total, so it stays the sum over the
    // remaining terminals.
    pending_ -= it->second.pending.Count();
    byName_.erase(it->second.name);
    byTid_.erase(it);
  }
}

std::vector<std::int64_t> LiveTerminals::Stale(std::uint64_t seq, UnixMs arrival, std::size_t max) const {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> stale;
  for (const auto& [tid, t] : byTid_) {
    // With `max` 0 this check is true on the first pass, so the result is empty.
    if (stale.size() == max) break;
    // Both conditions must hold: nothing newer than `seq` was logged for the terminal, and it last
    // arrived before `arrival`.
    if (t.lastSeq <= seq && t.lastArrival < arrival) stale.push_back(tid);
  }
  return stale;
}

std::optional<std::int64_t> LiveTerminals::Tid(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto it = byName_.find(name);
  if (it == byName_.end()) return std::nullopt;
  return it->second;
}

std::string LiveTerminals::PendingBlock(std::int64_t tid, UnixMs from, UnixMs to) const {
  std::lock_guard lock(mutex_);
  const auto it = byTid_.find(tid);
  if (it == byTid_.end()) return {};
  const TerminalBlockBuilder& b = it->second.pending;
  // Empty unless the pending records overlap [from, to). With from 100, to 200 and pending times
  // 150 to 250, the block is returned.
  if (b.Empty() || b.MaxTime() < from || b.MinTime() >= to) return {};
  return b.Bytes();
}

std::optional<LiveTerminals::Last> LiveTerminals::LastOf(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto n = byName_.find(name);
  if (n == byName_.end()) return std::nullopt;
  // `at` relies on each name in `byName_` having its tid in `byTid_`, which Load, Committed and
  // Forget keep in step.
  const Terminal& t = byTid_.at(n->second);
  return Last{t.lastSeq, t.position};
}

std::vector<RecordRow> LiveTerminals::PositionsSince(UnixMs since) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordRow> rows;
  for (const auto& [name, tid] : byName_) {
    const Terminal& t = byTid_.at(tid);
    // Terminals heard from since `since` but never with a valid position are skipped.
    if (t.lastArrival >= since && t.position) rows.push_back(*t.position);
  }
  return rows;
}

}  // namespace telvaro
