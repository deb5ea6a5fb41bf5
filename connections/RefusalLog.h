#pragma once
// The lines about connections the listener refuses, at most one a second: a flood of
// refused connections cannot flood the log. A line that follows suppressed ones says
// how many there were.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/OperatorLog.h"

namespace telvaro {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  /// The shortest time between two refusal lines.
  static constexpr auto Interval = std::chrono::seconds(1);

  /// `log` outlives this.
  explicit RefusalLog(OperatorLog& log) : log_(log) {}

  /// Logs `line`, unless a refusal line was logged less than Interval before `now`;
  /// then only counts it. Any thread.
  void Refused(std::string line, Clock::time_point now = Clock::now());

 private:
  OperatorLog& log_;
  std::mutex mutex_;
  Clock::time_point last_ = Clock::time_point::min();
  std::uint64_t suppressed_ = 0;  ///< refusals since the last line, not logged
};

}  // namespace telvaro
