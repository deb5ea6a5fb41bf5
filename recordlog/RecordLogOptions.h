#pragma once
// What a record log is built with: values, made from the settings at start-up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/ServerSettings.h"

namespace telvaro {

struct RecordLogOptions {
  std::string path;                                ///< the log's file
  int keepDays = 30;                               ///< records that arrived longer ago are pruned
  std::uint64_t maxSizeBytes = 0;                  ///< the file's used size is pruned down to this; 0: no cap
  std::chrono::milliseconds commitInterval{20};    ///< groups are committed at most this far apart
  /// Records held in memory before the log reports that it stalls: about 300,000
  /// records, a minute of a large fleet's traffic, in tens of megabytes.
  std::size_t stallBytes = 128u << 20;
  std::size_t resumeBytes = 64u << 20;             ///< held bytes under which it resumes
  std::chrono::milliseconds pruneInterval{1000};   ///< pause between pruning steps with nothing left over
  std::size_t pruneBatch = 10000;                  ///< records a pruning step removes at most (tens of ms)
  /// The records gathered in memory for the terminals' blocks (about 130 bytes each)
  /// are stored once there are this many, or after `blockFlushInterval`; after a crash,
  /// the records since the last flush are read again at start-up.
  std::size_t blockFlushRecords = 250000;
  std::chrono::milliseconds blockFlushInterval{300000};
  /// How long a stop keeps retrying a file that fails before it gives up what waits.
  std::chrono::milliseconds stopRetryLimit{10000};
};

/// The options the `[Records]` settings give (file, KeepDays, MaxSizeMB, CommitMs); the
/// rest keep their defaults.
inline RecordLogOptions RecordLogOptionsFrom(const ServerSettings& settings) {
  RecordLogOptions o;
  o.path = settings.RecordsFile;
  o.keepDays = settings.RecordsKeepDays;
  o.maxSizeBytes = static_cast<std::uint64_t>(settings.RecordsMaxSizeMB) << 20;
  o.commitInterval = std::chrono::milliseconds(settings.RecordsCommitMs);
  return o;
}

}  // namespace telvaro
