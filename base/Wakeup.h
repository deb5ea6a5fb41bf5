#pragma once
// How producers wake the one consumer of their queue. The queue rings when it goes from
// empty to non-empty; the consumer waits for a ring with a deadline and a stop token,
// and after each batch paces itself, so that under load it wakes at most once per
// interval and takes what came meanwhile as one batch. A thread that adds to a queue
// whose consumer is busy or pacing pays for a flag, never for a system call.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace telvaro {

/// The record queues' pace under load: at 20,000 records a second a consumer takes about
/// 40 records a wake-up (a data channel's sendmmsg fills most of its 64), and a record
/// waits at most this long for it, well inside the delay terminals see on the data pipe.
inline constexpr std::chrono::milliseconds BatchInterval{2};

class Wakeup {
 public:
  using Clock = std::chrono::steady_clock;

  /// A consumer that wakes at most once per `interval` while it has work.
  explicit Wakeup(Clock::duration interval = BatchInterval) noexcept : interval_(interval) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  /// Producer: the queue went from empty to non-empty (or the consumer has something
  /// else to look at). Wakes the consumer when it waits; otherwise its next Wait returns
  /// at once. Any thread.
  void Ring();
  /// Consumer: returns true once rung (a ring before the call counts), false at
  /// `deadline` or when `stop` is requested.
  bool Wait(std::stop_token stop, Clock::time_point deadline);
  /// Consumer, after a batch: sleeps out the rest of the interval since it last woke,
  /// so that what producers add meanwhile waits for one wake-up; rings do not end it, a
  /// stop request does.
  void Pace(std::stop_token stop);

 private:
  const Clock::duration interval_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool rung_ = false;     ///< a ring the consumer has not yet seen
  bool waiting_ = false;  ///< the consumer is in Wait
  Clock::time_point woke_{};  ///< when the consumer last began a batch
};

}  // namespace telvaro
