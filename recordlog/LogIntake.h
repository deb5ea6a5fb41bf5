#pragma once
// Where appended records wait for the writer thread. Appending never blocks for more
// than a short lock and never drops a record; instead the intake is bounded in bytes:
// once the records held (waiting, or taken and not yet committed) pass the stall bound
// it reports "stalled" through a hook, and "resumed" once they are back under the
// resume bound, so that the producers can stop and restart reading their input.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "recordlog/LogEntry.h"

namespace telvaro {

class LogIntake {
 public:
  /// Called with true when the intake stalls and false when it resumes, one call at a
  /// time and alternating; on an appending thread or the writer thread, holding only
  /// the lock that keeps the calls in order, so it may take its own locks but must not
  /// append.
  using StallHook = std::function<void(bool stalled)>;
  using Clock = std::chrono::steady_clock;

  /// `stallBytes` above `resumeBytes`.
  LogIntake(std::size_t stallBytes, std::size_t resumeBytes);

  /// Sets the hook; before the first Add.
  void SetHook(StallHook hook) { hook_ = std::move(hook); }

  /// Adds `m` in arrival order (any thread); its arrival is its `RecTime` while local
  /// time is `utcOffsetSeconds` ahead of UTC. The image is packed before the lock.
  void Add(const TerminalRecord& m, long utcOffsetSeconds);

  /// Writer: moves every waiting entry, in order, to the end of `out`, and gives the
  /// intake `out`'s spare buffers when it was empty. They stay held until Release.
  void TakeAll(LogBatch& out);
  /// Writer: `bytes` of taken entries are committed (or given up for good).
  void Release(std::size_t bytes);

  /// Writer: waits until entries wait or Wake was called (true), or `deadline` passes.
  bool WaitForWork(Clock::time_point deadline);
  /// Writer: sleeps until `deadline` or until Wake with `urgent`, whichever is first.
  void Sleep(Clock::time_point deadline);
  /// Wakes the writer: `urgent` also ends a Sleep (a stop, a flush).
  void Wake(bool urgent = false);

  /// Bytes held: waiting plus taken and not yet committed.
  std::size_t HeldBytes() const;
  /// Entries added since the start.
  std::uint64_t Added() const;
  bool Stalled() const;
  /// Time spent stalled since the start, the current stall included.
  std::chrono::duration<double> StalledTime() const;

 private:
  /// Reports the current state through the hook when it differs from what was reported.
  void Report();

  const std::size_t stallBytes_;
  const std::size_t resumeBytes_;
  StallHook hook_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  LogBatch waiting_;
  std::size_t held_ = 0;
  std::uint64_t added_ = 0;
  bool wake_ = false;
  bool urgent_ = false;
  bool stalled_ = false;
  Clock::time_point stalledSince_{};
  Clock::duration stalledTotal_{};

  std::mutex reportMutex_;  ///< one hook call at a time, in state order
  bool reported_ = false;   ///< the state the hook was last told
};

}  // namespace telvaro
