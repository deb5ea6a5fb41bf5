#include "queues/ReadGate.h"

#include <algorithm>

namespace telvaro {

void ReadGate::Close() noexcept { open_.store(false, std::memory_order_release); }

void ReadGate::Open() {
  std::lock_guard lock(mutex_);
  open_.store(true, std::memory_order_release);
  // Run under the lock: a producer that forgets its resume waits until it has run,
  // and one that registers meanwhile finds the gate open and runs its own at once.
  std::vector<std::pair<const void*, std::function<void()>>> due;
  due.swap(waiting_);
  for (auto& [owner, resume] : due) resume();
}

void ReadGate::WhenOpen(const void* owner, std::function<void()> resume) {
  std::lock_guard lock(mutex_);
  if (IsOpen()) {
    resume();
    return;
  }
  waiting_.emplace_back(owner, std::move(resume));
}

void ReadGate::Forget(const void* owner) noexcept {
  std::lock_guard lock(mutex_);
  std::erase_if(waiting_, [owner](const auto& w) { return w.first == owner; });
}

}  // namespace telvaro
