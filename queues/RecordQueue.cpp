/*
 * Keeps records in a deque of chunks of at most 256 records each, guarded by one mutex. Add and
 * AddBounded append to the last chunk, while Take, TakeAll and DropOldest consume from the front
 * by advancing a chunk's head. Chunks that empty out give their vector to a list of at most two
 * spares, so later chunks reuse that memory. Only an add that finds the queue empty rings the
 * wakeup, and it rings after the lock is released.
 */
#include "queues/RecordQueue.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace telvaro {

bool RecordQueue::Add(const TerminalRecord& m, Wake wake) {
  bool wasEmpty = false;
  {
    std::lock_guard lock(mutex_);
    // Decided under the lock, so of two racing adders only the first sees an empty queue and owes
    // the wake-up.
    wasEmpty = size_ == 0;
    Back().records.push_back(m);
    ++size_;
  }
  return Added(wasEmpty, wake);
}

bool RecordQueue::AddBounded(TerminalRecord m, std::size_t limit, Wake wake) {
  bool wasEmpty = false;
  {
    std::lock_guard lock(mutex_);
    while (limit > 0 && size_ >= limit) DropOldest();
    wasEmpty = size_ == 0;
    Back().records.push_back(std::move(m));
    ++size_;
  }
  return Added(wasEmpty, wake);
}

bool RecordQueue::Added(bool wasEmpty, Wake wake) {
  // Rung outside the lock, so the woken consumer does not block at once on the mutex.
  if (wasEmpty && wake == Wake::Now) wakeup_.Ring();
  return wasEmpty;
}

RecordQueue::Chunk& RecordQueue::Back() {
  // A full last chunk is left as it is and a new one is started, so appends never move a long run
  // of records.
  if (chunks_.empty() || chunks_.back().records.size() >= ChunkRecords) {
    Chunk& c = chunks_.emplace_back();
    if (!spare_.empty()) {
      c.records = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  return chunks_.back();
}

void RecordQueue::DropOldest() {
  Chunk& front = chunks_.front();
  // Dropping only advances `head`; the slot keeps its record until the whole chunk is recycled.
  // The loop in AddBounded calls this only while `size_ >= limit > 0`, so a front chunk exists.
  ++front.head;
  --size_;
  ++dropped_;
  if (front.Size() == 0) {
    Recycle(std::move(front.records));
    chunks_.pop_front();
  }
}

void RecordQueue::Recycle(std::vector<TerminalRecord>&& records) {
  // A vector with no capacity has no memory worth keeping.
  if (spare_.size() >= SpareChunks || records.capacity() == 0) return;
  records.clear();
  spare_.push_back(std::move(records));
}

std::size_t RecordQueue::TakeDropped() {
  std::lock_guard lock(mutex_);
  return std::exchange(dropped_, 0);
}

void RecordQueue::Take(std::vector<TerminalRecord>& out, std::size_t max) {
  out.clear();
  std::lock_guard lock(mutex_);
  if (chunks_.empty()) return;
  // A chunk starting at `head` 0 that fits within `max` is swapped over whole, with no copying.
  if (Chunk& front = chunks_.front(); front.head == 0 && front.Size() <= max) {
    // The oldest chunk as it is; `out`'s memory takes its place among the spares.
    out.swap(front.records);
    Recycle(std::move(front.records));
    size_ -= out.size();
    chunks_.pop_front();
  }
  while (out.size() < max && !chunks_.empty()) {
    Chunk& c = chunks_.front();
    // With `head` 100 in a 256-record chunk and `max` 200, this takes 156 records here and the
    // other 44 from the next chunk.
    const std::size_t n = std::min(max - out.size(), c.Size());
    const auto from = c.records.begin() + static_cast<std::ptrdiff_t>(c.head);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n));
    c.head += n;
    size_ -= n;
    if (c.Size() == 0) {
      Recycle(std::move(c.records));
      chunks_.pop_front();
    }
  }
}

void RecordQueue::TakeAll(std::vector<TerminalRecord>& out) { Take(out, SIZE_MAX); }

void RecordQueue::Requeue(std::vector<TerminalRecord>& records) {
  if (records.empty()) return;
  std::lock_guard lock(mutex_);
  // A new front chunk is used even when it holds more than ChunkRecords; `records` is left holding
  // the new chunk's empty vector.
  Chunk& c = chunks_.emplace_front();
  c.records.swap(records);
  size_ += c.records.size();
}

std::size_t RecordQueue::Size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

void RecordQueue::Clear() {
  std::lock_guard lock(mutex_);
  for (Chunk& c : chunks_) Recycle(std::move(c.records));
  chunks_.clear();
  size_ = 0;
}

bool RecordQueue::WaitForRecords(std::stop_token stop, Clock::time_point deadline) {
  for (;;) {
    if (Size() > 0) return true;
    // A record added after the look above rings, so the wait below cannot miss it.
    if (!wakeup_.Wait(stop, deadline)) return Size() > 0;
  }
}

}  // namespace telvaro
