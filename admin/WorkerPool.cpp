/*
 * Runs posted jobs on a fixed set of threads that share one mutex-guarded queue and condition
 * variable. TryPost adds a job under the lock and wakes one worker. Work pops each job under the
 * lock and runs it outside it. Stop sets the flag, wakes every worker, joins them and then
 * discards the jobs still waiting.
 */
#include "admin/WorkerPool.h"

#include <algorithm>

namespace telvaro {

WorkerPool::WorkerPool(int threads, std::size_t queueLimit) : queueLimit_(queueLimit) {
  // A count of zero or below still starts one thread, so posted jobs always have a worker.
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TryPost(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // A full queue or a stopped pool refuses at once; the caller keeps no copy, so the job is
    // lost.
    if (stopping_ || jobs_.size() >= queueLimit_) return false;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  // Dropped on this thread, after the workers ended: what they hold goes in order.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(jobs_);
  }
}

void WorkerPool::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // A worker quits on stop even with jobs still queued; Stop drops those jobs after the join.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace telvaro
