#pragma once
// Pruning of the record log, a bounded step at a time on the writer's connection: by
// age first (records that arrived more than KeepDays ago), then by size (the oldest
// records while the file's used pages pass the cap). Records a cursor has not passed
// are kept, unless the size cap leaves no other choice; the step says how many such
// records it removed. Pruning always removes the oldest records, so the log stays one
// run of sequence numbers. The terminals' blocks lose the same records: a block goes
// once every record in it is gone, and one that holds some of them is rewritten
// without them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "records/IsoTime.h"
#include "recordlog/LogWriter.h"

namespace telvaro {

class LogPruner {
 public:
  struct Limits {
    int keepDays = 30;
    std::uint64_t maxSizeBytes = 0;  ///< 0: no cap
    std::size_t batch = 10000;       ///< records one step removes at most
  };

  struct Step {
    std::uint64_t removed = 0;
    std::uint64_t undelivered = 0;  ///< of those, records some cursor had not passed
    bool more = false;              ///< the step stopped at its bound: run another soon
  };

  LogPruner(LogWriter& writer, std::shared_ptr<const LiveTerminals> live, Limits limits);

  /// One step at UTC time `now`; `delivered`: the lowest cursor position (nothing:
  /// there are no cursors). Throws std::runtime_error when the file fails; then
  /// nothing of the step is kept.
  Step Run(UnixMs now, std::optional<std::uint64_t> delivered);

  /// Bytes of the file's pages in use (free pages not counted).
  std::uint64_t UsedBytes();

 private:
  Step ByAge(UnixMs cutoff, std::uint64_t delivered);
  Step BySize(std::uint64_t delivered);
  /// Deletes the records up to `bound` (and them from the oldest blocks), and the
  /// terminals left without records that were last heard of before `cutoff`.
  void Remove(std::uint64_t bound, UnixMs cutoff);
  /// Rewrites block `block` without its records up to `bound`.
  void Trim(std::int64_t block, std::uint64_t bound);

  LogWriter& writer_;
  std::shared_ptr<const LiveTerminals> live_;
  const Limits limits_;
  sqlite::Statement oldest_;
  sqlite::Statement firstArrivals_;
  sqlite::Statement nthSeq_;
  sqlite::Statement countAfter_;
  sqlite::Statement deleteRecords_;
  sqlite::Statement firstBlocks_;
  sqlite::Statement readBlock_;
  sqlite::Statement rewriteBlock_;
  sqlite::Statement deleteBlock_;
  sqlite::Statement deleteTerminal_;
  sqlite::Statement deleteTerminalBlocks_;
  sqlite::Statement pageCount_;
  sqlite::Statement freeCount_;
  sqlite::Statement pageSize_;
};

}  // namespace telvaro
