/*
 * Keeps each reading in a shared Value, so the function Add returns reads its last result through
 * a relaxed atomic without taking the lock. Start reads every value once. Run then sleeps until
 * the earliest due time and reads, outside the lock, each value that is due. It repeats until Stop
 * sets the flag and wakes it.
 */
#include "admin/Sampler.h"

#include <algorithm>
#include <limits>

namespace telvaro {

Sampler::~Sampler() { Stop(); }

std::function<double()> Sampler::Add(std::function<double()> read, std::chrono::milliseconds interval) {
  auto v = std::make_shared<Value>();
  v->read = std::move(read);
  v->interval = interval;
  v->last = std::numeric_limits<double>::quiet_NaN();
  values_.push_back(v);
  return [v] { return v->last.load(std::memory_order_relaxed); };
}

void Sampler::Read(Value& v) {
  double value = std::numeric_limits<double>::quiet_NaN();
  try {
    value = v.read();
  } catch (...) {
    // Unknown until a reading succeeds.
  }
  v.last.store(value, std::memory_order_relaxed);
  v.due = std::chrono::steady_clock::now() + v.interval;
}

void Sampler::Start() {
  for (const auto& v : values_) Read(*v);
  thread_ = std::thread([this] { Run(); });
}

void Sampler::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Sampler::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    auto next = std::chrono::steady_clock::time_point::max();
    for (const auto& v : values_) next = std::min(next, v->due);
    const auto stop = [this] { return stopping_; };
    // With no values there is no due time to wait for, so the thread only waits to be stopped.
    if (values_.empty()) wake_.wait(lock, stop);
    if (values_.empty() || wake_.wait_until(lock, next, stop)) return;
    lock.unlock();
    const auto now = std::chrono::steady_clock::now();
    for (const auto& v : values_)
      if (v->due <= now) Read(*v);
    lock.lock();
  }
}

}  // namespace telvaro
