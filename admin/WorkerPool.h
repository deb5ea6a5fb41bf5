#pragma once
// A few threads with a bounded queue for the endpoint's requests that may block (task
// store calls, database queries). A job that finds the queue full is refused at once,
// so that a slow store turns into quick 503 answers rather than a pile of waiting work.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace telvaro {

class WorkerPool {
 public:
  /// Starts `threads` threads (at least one); at most `queueLimit` jobs wait.
  WorkerPool(int threads, std::size_t queueLimit);
  /// Stop().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Queues `job`; false, with the job dropped, when the queue is full or stopped.
  [[nodiscard]] bool TryPost(std::function<void()> job);
  /// Lets the running jobs finish, drops the waiting ones and joins the threads.
  /// Idempotent.
  void Stop();

 private:
  void Work();

  const std::size_t queueLimit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace telvaro
