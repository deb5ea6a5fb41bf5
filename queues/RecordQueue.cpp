#include "queues/RecordQueue.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace telvaro {

bool RecordQueue::Add(const TerminalRecord& m, Wake wake) {
  bool wasEmpty = false;
  {
    std::lock_guard lock(mutex_);
    wasEmpty = items_.empty();
    items_.push_back(m);
  }
  return Added(wasEmpty, wake);
}

bool RecordQueue::AddBounded(TerminalRecord m, std::size_t limit, Wake wake) {
  bool wasEmpty = false;
  {
    std::lock_guard lock(mutex_);
    while (limit > 0 && items_.size() >= limit) {
      items_.pop_front();
      ++dropped_;
    }
    wasEmpty = items_.empty();
    items_.push_back(std::move(m));
  }
  return Added(wasEmpty, wake);
}

bool RecordQueue::Added(bool wasEmpty, Wake wake) {
  if (wasEmpty && wake == Wake::Now) wakeup_.Ring();
  return wasEmpty;
}

std::size_t RecordQueue::TakeDropped() {
  std::lock_guard lock(mutex_);
  return std::exchange(dropped_, 0);
}

void RecordQueue::Take(std::vector<TerminalRecord>& out, std::size_t max) {
  out.clear();
  std::lock_guard lock(mutex_);
  const std::size_t n = std::min(max, items_.size());
  const auto end = items_.begin() + static_cast<std::ptrdiff_t>(n);
  out.assign(std::make_move_iterator(items_.begin()), std::make_move_iterator(end));
  items_.erase(items_.begin(), end);
}

void RecordQueue::TakeAll(std::vector<TerminalRecord>& out) {
  out.clear();
  std::lock_guard lock(mutex_);
  out.assign(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  items_.clear();
}

void RecordQueue::Requeue(std::vector<TerminalRecord>& records) {
  std::lock_guard lock(mutex_);
  items_.insert(items_.begin(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  records.clear();
}

std::size_t RecordQueue::Size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void RecordQueue::Clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
}

bool RecordQueue::WaitForRecords(std::stop_token stop, Clock::time_point deadline) {
  for (;;) {
    if (Size() > 0) return true;
    // A record added after the look above rings, so the wait below cannot miss it.
    if (!wakeup_.Wait(stop, deadline)) return Size() > 0;
  }
}

}  // namespace telvaro
