#pragma once
// What the record log knows of each terminal in memory: its number in the file, its
// last record and last valid position, and its records since the last block flush,
// gathered as the block that the next flush stores. The writer thread changes it after
// each commit; the history questions read it (the map of every terminal's position, a
// terminal's last record, its newest records), so they need no scan and the writer
// needs no per-terminal row update per group.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "recordlog/LogEntry.h"
#include "recordlog/TerminalBlock.h"
#include "records/RecordRow.h"

namespace telvaro {

class LiveTerminals {
 public:
  struct Terminal {
    std::int64_t tid = 0;
    std::string name;
    std::uint64_t lastSeq = 0;
    UnixMs lastArrival = 0;
    std::optional<RecordRow> position;  ///< the newest valid fix: columns and seq only
    TerminalBlockBuilder pending;       ///< records not in a stored block yet
  };

  /// Writer, at open: a terminal as stored (nothing pending).
  void Load(Terminal terminal);
  /// Writer: the records `entries` of `batch`, numbered from `firstSeq`, of the
  /// terminals `tids` (one per entry) are committed. New terminals are named by their
  /// entry.
  void Committed(const LogBatch& batch, std::span<const LogEntry> entries, std::uint64_t firstSeq,
                 std::span<const std::int64_t> tids);
  /// Records waiting in memory for the next block flush.
  std::size_t PendingCount() const;
  /// Writer only: calls `store` for each terminal with pending records. It reads
  /// without the lock, which only guards against the writer's own changes.
  void ForEachPending(const std::function<void(const Terminal&)>& store) const;
  /// Writer: every pending record is in a stored block now.
  void Flushed();
  /// Writer: forgets the terminals `tids` (their records are pruned).
  void Forget(std::span<const std::int64_t> tids);
  /// The terminals whose every record is at or before `seq` and that were last heard of
  /// before `arrival`, at most `max` of them.
  std::vector<std::int64_t> Stale(std::uint64_t seq, UnixMs arrival, std::size_t max) const;
  /// Writer: records before `seq` are pruned; questions leave them out.
  void SetOldest(std::uint64_t seq) noexcept { oldest_.store(seq, std::memory_order_relaxed); }
  std::uint64_t Oldest() const noexcept { return oldest_.load(std::memory_order_relaxed); }

  std::optional<std::int64_t> Tid(std::string_view name) const;
  /// A copy of the pending block of terminal `tid` when it may hold records in
  /// [from, to); empty otherwise.
  std::string PendingBlock(std::int64_t tid, UnixMs from, UnixMs to) const;
  /// The last record's sequence number and the last valid position of `name`.
  struct Last {
    std::uint64_t lastSeq = 0;
    std::optional<RecordRow> position;
  };
  std::optional<Last> LastOf(std::string_view name) const;
  /// The last valid position of every terminal heard from since `since`, by name.
  std::vector<RecordRow> PositionsSince(UnixMs since) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::int64_t, Terminal> byTid_;
  std::map<std::string, std::int64_t, std::less<>> byName_;
  std::size_t pending_ = 0;
  std::atomic<std::uint64_t> oldest_{0};
};

}  // namespace telvaro
