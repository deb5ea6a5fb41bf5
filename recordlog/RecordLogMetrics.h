#pragma once
// The record log's counters and gauges, updated without locks. The names in the
// comments are those they are registered under.

#include <vector>

#include "base/Metrics.h"

namespace telvaro {

struct RecordLogMetrics {
  /// The commit histogram's buckets, in seconds.
  static inline const std::vector<double> CommitBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                          0.1,   0.25,   0.5,   1,    2.5};

  Counter appended;              ///< telvaro_record_log_appended_total: records taken by Append
  Counter committed;             ///< telvaro_record_log_committed_total: records stored in the file
  /// telvaro_record_log_commit_seconds: time of each group's transaction, commit included.
  Histogram commitSeconds{CommitBounds};
  Counter writeFailures;         ///< telvaro_record_log_write_failures_total: failed group commits
  Gauge sizeBytes;               ///< telvaro_record_log_size_bytes: the file and its WAL on disk
  Gauge heldBytes;               ///< telvaro_record_log_held_bytes: records in memory waiting for their commit
  Counter pruned;                ///< telvaro_record_log_pruned_total
  Counter prunedUndelivered;     ///< telvaro_record_log_pruned_undelivered_total: forced out by the size cap
  // telvaro_record_log_stalled_seconds_total: RecordLog::StalledSeconds().
};

}  // namespace telvaro
