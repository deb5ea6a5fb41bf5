#pragma once
// The record log's tables, and how its connections are set up.

#include <string>

#include "sql/Sqlite.h"

namespace telvaro {

/// Opens the writer's connection to `path` (created when missing): WAL, every commit
/// synced, the tables made when missing. Throws std::runtime_error.
sqlite::Database OpenLogForWriting(const std::string& path);

/// Opens a reading connection to the log at `path`; it never writes. Throws
/// std::runtime_error, also when the file is not a record log.
sqlite::Database OpenLogForReading(const std::string& path);

/// A read transaction on a reading connection for the scope: one snapshot and one
/// file lock for all the statements of a question, instead of one each.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(sqlite::Database& db);
  ~ReadSnapshot();
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  sqlite::Database& db_;
};

}  // namespace telvaro
