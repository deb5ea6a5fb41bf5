/*
 * Tracks each terminal held by this instance's connections, kept in one map under one mutex. Hold
 * and Release count connections per terminal. Recorded and MarkStale carry the database hold's
 * epoch and whether another instance has taken the terminal. A generation counter, raised by
 * Touch, Hold and Reset, lets Counted store a row count only if no sign of new tasks came while it
 * was being taken. Look combines these into Known.
 */
#include "tasks/HeldTerminals.h"

namespace telvaro {

HeldTerminals::Known HeldTerminals::Look(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto it = map_.find(id);
  if (it == map_.end()) return {};
  const Terminal& t = it->second;
  // Rows are reported only if counted at the current generation: counted 2 at gen 3, then a Touch
  // raises gen to 4, and Look answers -1.
  return {true, !t.mayHave, t.stale, t.gen, t.epoch, t.rowsGen == t.gen ? t.rows : -1};
}

void HeldTerminals::Touch(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (const auto it = map_.find(id); it != map_.end()) {
    ++it->second.gen;
    it->second.mayHave = true;
  }
}

void HeldTerminals::Counted(std::string_view id, std::uint64_t gen, int rows) {
  std::lock_guard lock(mutex_);
  const auto it = map_.find(id);
  // A count begun before a later Touch is dropped, so a terminal with new tasks is never marked
  // empty.
  if (it == map_.end() || it->second.gen != gen) return;
  it->second.mayHave = rows > 0;
  it->second.rows = rows;
  it->second.rowsGen = gen;
}

void HeldTerminals::Hold(std::string_view id) {
  std::lock_guard lock(mutex_);
  // A second connection reuses the entry and adds to its count. Epoch 0 makes Release answer 0
  // until Recorded stores the new epoch.
  Terminal& t = map_.try_emplace(std::string(id)).first->second;
  ++t.connections;
  t.epoch = 0;
  t.stale = false;
  t.mayHave = true;
  ++t.gen;
}

std::int64_t HeldTerminals::Release(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto it = map_.find(id);
  // With two holds, the first Release takes the count to 1 and answers 0; only the last one erases
  // and answers the epoch.
  if (it == map_.end() || --it->second.connections > 0) return 0;
  const std::int64_t epoch = it->second.epoch;
  map_.erase(it);
  return epoch;
}

bool HeldTerminals::Recorded(std::string_view id, std::int64_t epoch) {
  std::lock_guard lock(mutex_);
  const auto it = map_.find(id);
  // False tells the caller that the last connection has already released the terminal.
  if (it == map_.end()) return false;
  it->second.epoch = epoch;
  it->second.stale = false;
  return true;
}

void HeldTerminals::MarkStale(std::string_view id, std::int64_t epoch) {
  std::lock_guard lock(mutex_);
  // A notice for an older epoch is ignored once Hold or Recorded has moved the epoch on.
  if (const auto it = map_.find(id); it != map_.end() && it->second.epoch == epoch) it->second.stale = true;
}

void HeldTerminals::Reset() {
  std::lock_guard lock(mutex_);
  for (auto& [id, t] : map_) {
    t.epoch = 0;
    t.stale = false;
    t.mayHave = true;
    // Raising gen drops any count still in flight from before the reopen.
    ++t.gen;
  }
}

std::vector<std::pair<std::string, std::uint64_t>> HeldTerminals::Snapshot() {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(map_.size());
  for (const auto& [id, t] : map_) out.emplace_back(id, t.gen);
  return out;
}

}  // namespace telvaro
