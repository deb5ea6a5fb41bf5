/*
 * Keeps the commit counters and the forwarders' cursors under one mutex, and one condition
 * variable serves both waits: Committed wakes WaitCommitted, ChangesStored wakes WaitStored. Each
 * cursor change raises the generation and calls the change hook; the writer collects dirty cursors
 * and removals with TakeChanges, stores them, then reports the generation reached with
 * ChangesStored.
 */
#include "recordlog/LogHub.h"

#include <algorithm>

namespace telvaro {

void LogHub::SetOnChange(std::function<void()> onChange) {
  std::lock_guard lock(mutex_);
  onChange_ = std::move(onChange);
}

void LogHub::Load(std::uint64_t lastCommitted, std::map<std::string, std::uint64_t> cursors) {
  std::lock_guard lock(mutex_);
  lastCommitted_ = lastCommitted;
  for (auto& [name, position] : cursors) cursors_[name] = {position, false};
}

void LogHub::Committed(std::uint64_t lastSeq, std::uint64_t count) {
  {
    std::lock_guard lock(mutex_);
    lastCommitted_ = lastSeq;
    committedCount_ += count;
  }
  cv_.notify_all();
}

std::uint64_t LogHub::LastCommitted() const {
  std::lock_guard lock(mutex_);
  return lastCommitted_;
}

std::uint64_t LogHub::CommittedCount() const {
  std::lock_guard lock(mutex_);
  return committedCount_;
}

bool LogHub::WaitCommitted(std::uint64_t after, Clock::time_point deadline, std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, stop, deadline, [&] { return lastCommitted_ > after; });
}

bool LogHub::WaitStored(std::uint64_t count, std::uint64_t generation, Clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline,
                        [&] { return committedCount_ >= count && storedGeneration_ >= generation; });
}

std::uint64_t LogHub::OpenCursor(const std::string& name, std::uint64_t start) {
  std::lock_guard lock(mutex_);
  // Without this, a cursor removed and reopened before the writer stores changes would be deleted
  // again, since TakeChanges lists removals after positions.
  std::erase(removed_, name);
  // A new cursor starts dirty at `start` capped by the last commit, e.g. start 500 with 420
  // committed opens at 420; an existing cursor keeps its position and `start` is ignored.
  auto [it, added] = cursors_.try_emplace(name, Cursor{std::min(start, lastCommitted_), true});
  if (added) {
    ++generation_;
    if (onChange_) onChange_();
  }
  return it->second.position;
}

void LogHub::Advance(const std::string& name, std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  const auto it = cursors_.find(name);
  if (it == cursors_.end()) return;
  seq = std::min(seq, lastCommitted_);
  // E.g. `seq` 900 with 850 committed moves the cursor to 850; a later call with 850 or less then
  // stops here and bumps nothing.
  if (seq <= it->second.position) return;
  it->second.position = seq;
  it->second.dirty = true;
  ++generation_;
  if (onChange_) onChange_();
}

void LogHub::RemoveCursor(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (cursors_.erase(name) == 0) return;
  // Remembered so the writer deletes the stored row; an unknown name changes nothing.
  removed_.push_back(name);
  ++generation_;
  if (onChange_) onChange_();
}

std::uint64_t LogHub::Position(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = cursors_.find(name);
  return it == cursors_.end() ? 0 : it->second.position;
}

std::optional<std::uint64_t> LogHub::Delivered() const {
  std::lock_guard lock(mutex_);
  std::optional<std::uint64_t> low;
  // The slowest cursor sets it, e.g. positions 40 and 75 give 40.
  for (const auto& [name, c] : cursors_) low = low ? std::min(*low, c.position) : c.position;
  return low;
}

std::uint64_t LogHub::Generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::vector<LogHub::CursorChange> LogHub::TakeChanges(std::uint64_t& generation) {
  std::lock_guard lock(mutex_);
  std::vector<CursorChange> changes;
  for (auto& [name, c] : cursors_)
    if (c.dirty) {
      changes.push_back({name, c.position, false});
      c.dirty = false;
    }
  for (auto& name : removed_) changes.push_back({std::move(name), 0, true});
  removed_.clear();
  // Read under the same lock as the dirty flags, so every change this generation counts is in the
  // returned list.
  generation = generation_;
  return changes;
}

void LogHub::ChangesStored(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    // A report for an older generation can never move the stored generation back.
    storedGeneration_ = std::max(storedGeneration_, generation);
  }
  cv_.notify_all();
}

}  // namespace telvaro
