#pragma once
// Backpressure from a slow consumer to the producers that read input: the consumer
// closes the gate when it falls behind and opens it once it has caught up; a producer
// asks before it reads more input and, while the gate is closed, leaves a resume that
// runs once it opens.

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace telvaro {

class ReadGate {
 public:
  ReadGate() = default;
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

  /// Consumer: producers stop reading (idempotent).
  void Close() noexcept;
  /// Consumer: producers resume; runs every waiting resume once, in the order they came.
  void Open();
  /// Cheap (an atomic), any thread.
  bool IsOpen() const noexcept { return open_.load(std::memory_order_acquire); }

  /// Producer: runs `resume` once the gate is open, at once (on this thread) when it
  /// is. `owner` names the registration for Forget; a resume should hand its work to
  /// its owner's own thread rather than do it here.
  void WhenOpen(const void* owner, std::function<void()> resume);
  /// Producer: the resumes `owner` left will not run; when one runs on another thread
  /// right now, returns after it has. Call before the owner goes away.
  void Forget(const void* owner) noexcept;

 private:
  std::atomic<bool> open_{true};
  /// Held while resumes are added, taken or run, so Forget can wait for a running one.
  std::mutex mutex_;
  std::vector<std::pair<const void*, std::function<void()>>> waiting_;
};

}  // namespace telvaro
