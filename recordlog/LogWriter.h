#pragma once
// The writer's side of the record log file: its connection, the commit of one group of
// records with the cursors' moves in one transaction, and the block flush that stores
// each terminal's new records as a block, with its last state. Used by the writer
// thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "recordlog/LiveTerminals.h"
#include "recordlog/LogEntry.h"
#include "recordlog/LogHub.h"
#include "sql/Sqlite.h"

namespace telvaro {

class LogWriter {
 public:
  /// Opens (or creates) the log at `path` and fills `live` with its terminals and the
  /// records the last block flush did not cover. Throws std::runtime_error.
  LogWriter(const std::string& path, std::shared_ptr<LiveTerminals> live);

  /// The log's identity: made at random when the file was created, kept in it.
  const std::string& LogId() const noexcept { return logId_; }
  /// The sequence number of the last record committed (0: none yet).
  std::uint64_t LastSeq() const noexcept { return lastSeq_; }
  /// The stored cursors and their positions.
  std::map<std::string, std::uint64_t> LoadCursors();

  /// Stores `entries` (of `batch`, which holds their images) as the records after
  /// LastSeq, in order, and `changes`, in one transaction, then tells the live
  /// terminals. Throws std::runtime_error when that fails: then nothing of it is stored
  /// and the same call may be made again.
  void Commit(const LogBatch& batch, std::span<const LogEntry> entries,
              std::span<const LogHub::CursorChange> changes);

  /// Stores the records waiting in memory as a block per terminal, and every changed
  /// terminal's last record and position, in one transaction. Throws
  /// std::runtime_error; then they stay in memory for the next flush.
  void FlushBlocks();

  /// The records up to `bound` and the terminals `tids` were deleted.
  void Pruned(std::uint64_t bound, std::span<const std::int64_t> tids);

  sqlite::Database& Db() noexcept { return db_; }

 private:
  /// The terminal number of `name`, adding its row when it is new (staged until commit).
  std::int64_t TidOf(const std::string& name, std::unordered_map<std::string, std::int64_t>& added);
  /// Gathers in memory the records after the last flush: those of a crash's last minutes.
  void IndexTail();

  sqlite::Database db_;
  std::shared_ptr<LiveTerminals> live_;
  sqlite::Statement insertRecord_;
  sqlite::Statement insertTerminal_;
  sqlite::Statement storeCursor_;
  sqlite::Statement deleteCursor_;
  sqlite::Statement storeMeta_;
  sqlite::Statement insertBlock_;
  sqlite::Statement storeTerminal_;
  std::string logId_;
  std::uint64_t lastSeq_ = 0;
  std::uint64_t blocksSeq_ = 0;
  std::unordered_map<std::string, std::int64_t> tids_;  ///< committed terminals
  std::vector<std::int64_t> groupTids_;                 ///< the terminal of each record of a group
};

}  // namespace telvaro
