/*
 * Ring records one pending ring and signals only a consumer already inside Wait; Wait clears the
 * ring and stamps woke_, from which Pace measures its sleep.
 */
#include "base/Wakeup.h"

#include <utility>

namespace telvaro {

void Wakeup::Ring() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (rung_) return;
    rung_ = true;
    wake = waiting_;
  }
  if (wake) cv_.notify_one();
}

bool Wakeup::Wait(std::stop_token stop, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  waiting_ = true;
  const bool rung = cv_.wait_until(lock, stop, deadline, [this] { return rung_; });
  waiting_ = false;
  rung_ = false;
  woke_ = Clock::now();
  return rung;
}

void Wakeup::Pace(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The predicate is never true, so only the deadline or a stop request ends this wait.
  cv_.wait_until(lock, stop, woke_ + interval_, [] { return false; });
  woke_ = Clock::now();
}

}  // namespace telvaro
