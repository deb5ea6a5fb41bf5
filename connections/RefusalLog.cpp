/*
 * Decides under the mutex whether a refusal is logged or only counted; the append runs after the
 * lock is released.
 */
#include "connections/RefusalLog.h"

#include <utility>

namespace telvaro {

void RefusalLog::Refused(std::string line, Clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    // A `last_` of min() means no line yet, so the first refusal always logs.
    if (last_ != Clock::time_point::min() && now - last_ < Interval) {
      ++suppressed_;
      return;
    }
    last_ = now;
    if (suppressed_ > 0)
      line += " (refusals not logged since the last line: " + std::to_string(std::exchange(suppressed_, 0)) + ")";
  }
  log_.Append(std::move(line));
}

}  // namespace telvaro
