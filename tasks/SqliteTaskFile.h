#pragma once
// The SQLite task database file while it is open: the connection, the statements the
// store runs on it, and the per-terminal row counts that spare it most of them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sql/Sqlite.h"

namespace telvaro {

struct SqliteTaskFile {
  /// Opens (creating when missing) the file at `path`; `queued` is kept the total of
  /// the row counts. Throws std::runtime_error carrying the SQLite message.
  SqliteTaskFile(const std::string& path, std::atomic<std::int64_t>& queued);

  /// Counts every terminal's rows from the table.
  void CountRows();
  /// Rows of `id` as kept in memory; 0 for a terminal with none.
  int RowsOf(std::string_view id) const;
  /// `deleted` rows of `id` are gone.
  void Forget(std::string_view id, int deleted);
  /// A row of `id` was added.
  void Added(std::string_view id);

  sqlite::Database db;
  sqlite::Statement addTask, expireOf, expireAll, firstTask, markTaken, delTaken, releaseTaken, delOldBlocks,
      stopFile, countFiles, countBounded, listTasks, taskOf, delAll, delOne, addFuel, fuelReport, findKey, putKey,
      expireKeys;

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  // Rows of TASKS per terminal, kept true by every write, so that a terminal with
  // nothing queued (nearly every batch of every terminal) never reaches SQLite.
  std::unordered_map<std::string, int, StringHash, std::equal_to<>> rows_;
  std::atomic<std::int64_t>& total_;  ///< the sum of `rows_`, read without the lock
};

}  // namespace telvaro
