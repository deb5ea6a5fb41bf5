/*
 * Producers pack images outside the lock and add entries to the waiting batch, counting their
 * bytes as held; the writer takes the batch with TakeAll and returns the bytes with Release once
 * committed. Passing the stall bound and falling under the resume bound flip the stalled flag, and
 * Report tells the hook after the main lock is let go.
 */
#include "recordlog/LogIntake.h"

#include <array>

#include "records/RecordImageCodec.h"

namespace telvaro {

LogIntake::LogIntake(std::size_t stallBytes, std::size_t resumeBytes)
    : stallBytes_(stallBytes), resumeBytes_(resumeBytes < stallBytes ? resumeBytes : stallBytes / 2) {}

void LogIntake::Add(const TerminalRecord& m, long utcOffsetSeconds) {
  std::array<char, MaxPackedImageSize> packed;
  const std::size_t size = PackRecordImage(m.Rec, packed);
  RecordColumns columns = ColumnsOf(m.Rec, m.dataFrame, ArrivalOf(m.Rec.RecTime, utcOffsetSeconds));
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    held_ += waiting_.Add(std::move(columns), {packed.data(), size});
    ++added_;
    if (!stalled_ && held_ > stallBytes_) {
      stalled_ = changed = true;
      stalledSince_ = Clock::now();
    }
  }
  cv_.notify_one();
  if (changed) Report();
}

void LogIntake::TakeAll(LogBatch& out) {
  std::lock_guard lock(mutex_);
  if (out.Empty()) out.Swap(waiting_);
  else out.Append(waiting_);
  wake_ = false;
  urgent_ = false;
}

void LogIntake::Release(std::size_t bytes) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    // Releasing more than is held leaves zero instead of wrapping around.
    held_ -= bytes < held_ ? bytes : held_;
    if (stalled_ && held_ < resumeBytes_) {
      stalled_ = false;
      changed = true;
      stalledTotal_ += Clock::now() - stalledSince_;
    }
  }
  if (changed) Report();
}

void LogIntake::Report() {
  // Whoever changed the state last may report before an earlier change is reported;
  // each report tells the state as it is now, so the last one told is always right.
  std::lock_guard report(reportMutex_);
  const bool now = Stalled();
  if (now == reported_) return;
  reported_ = now;
  if (hook_) hook_(now);
}

bool LogIntake::WaitForWork(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // `wake_` is cleared only by TakeAll, so a Wake that came before this wait still makes it return
  // at once.
  return cv_.wait_until(lock, deadline, [&] { return wake_ || !waiting_.Empty(); });
}

void LogIntake::Sleep(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Waiting entries and plain wakes do not end a Sleep; only `urgent_`, which stays set until
  // TakeAll.
  cv_.wait_until(lock, deadline, [&] { return urgent_; });
}

void LogIntake::Wake(bool urgent) {
  {
    std::lock_guard lock(mutex_);
    wake_ = true;
    urgent_ = urgent_ || urgent;
  }
  cv_.notify_one();
}

std::size_t LogIntake::HeldBytes() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::uint64_t LogIntake::Added() const {
  std::lock_guard lock(mutex_);
  return added_;
}

bool LogIntake::Stalled() const {
  std::lock_guard lock(mutex_);
  return stalled_;
}

std::chrono::duration<double> LogIntake::StalledTime() const {
  std::lock_guard lock(mutex_);
  return stalledTotal_ + (stalled_ ? Clock::now() - stalledSince_ : Clock::duration{});
}

}  // namespace telvaro
