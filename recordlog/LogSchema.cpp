#include "recordlog/LogSchema.h"

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>

namespace telvaro {
namespace {

// A reader or the writer that finds the file locked (a checkpoint, the WAL being
// recovered at open) waits this long before it reports an error.
constexpr const char* BusyTimeout = "PRAGMA busy_timeout = 5000";

// Times are milliseconds since 1970 in UTC. `records.seq` is the sequence number, in
// arrival order. `terminals` numbers the terminals (never reusing a number) and keeps
// each one's last record and last valid position as of the last block flush.
// `terminal_blocks` holds each terminal's records again, a block per terminal per flush
// (TerminalBlock.h), up to `log_meta` 'blocks_seq'; later records are gathered in
// memory, and again at open. `log_meta` also holds the log's identity and the next
// sequence number, which pruning every record must not reset.
constexpr const char* Schema = R"sql(
CREATE TABLE IF NOT EXISTS log_meta (
  key TEXT PRIMARY KEY,
  value NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS terminals (
  tid INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  last_seq INTEGER NOT NULL,
  last_arrival INTEGER NOT NULL,
  pos_seq INTEGER,
  pos_time INTEGER,
  pos_arrival INTEGER,
  pos_event INTEGER,
  pos_event_value INTEGER,
  pos_data_frame INTEGER,
  valid INTEGER,
  lat REAL,
  lon REAL,
  altitude INTEGER,
  speed INTEGER,
  course INTEGER,
  satellites INTEGER
);
CREATE TABLE IF NOT EXISTS records (
  seq INTEGER PRIMARY KEY,
  tid INTEGER NOT NULL,
  record_time INTEGER NOT NULL,
  arrival INTEGER NOT NULL,
  event INTEGER NOT NULL,
  event_value INTEGER NOT NULL,
  data_frame INTEGER NOT NULL,
  valid INTEGER NOT NULL,
  lat REAL,
  lon REAL,
  altitude INTEGER NOT NULL,
  speed INTEGER NOT NULL,
  course INTEGER NOT NULL,
  satellites INTEGER NOT NULL,
  image BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS terminal_blocks (
  block INTEGER PRIMARY KEY,
  tid INTEGER NOT NULL,
  min_time INTEGER NOT NULL,
  max_time INTEGER NOT NULL,
  first_seq INTEGER NOT NULL,
  last_seq INTEGER NOT NULL,
  entries BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS terminal_blocks_time ON terminal_blocks (tid, max_time, min_time);
CREATE TABLE IF NOT EXISTS cursors (
  name TEXT PRIMARY KEY,
  seq INTEGER NOT NULL
) WITHOUT ROWID;
CREATE VIEW IF NOT EXISTS record_rows AS
  SELECT r.seq, t.name AS terminal, r.record_time, r.arrival, r.event, r.event_value, r.data_frame,
         r.valid, r.lat, r.lon, r.altitude, r.speed, r.course, r.satellites
  FROM records r JOIN terminals t USING (tid);
)sql";

}  // namespace

sqlite::Database OpenLogForWriting(const std::string& path) {
  sqlite::Database db(path);
  db.Exec(BusyTimeout);
  db.Exec("PRAGMA journal_mode = WAL");
  // Pruned records need not be overwritten with zeros (the Debian build's default):
  // that would write every page pruning frees a second time.
  db.Exec("PRAGMA secure_delete = OFF");
  // A commit is on the disk when it returns: what the log acknowledged survives a
  // power loss, not only a crash of the process.
  db.Exec("PRAGMA synchronous = FULL");
  // A block flush changes a terminal row per terminal: keep the pages of ten thousand
  // terminals in memory, with the records' newest pages.
  db.Exec("PRAGMA cache_size = -16384");
  // Checkpoint every 40 MB of WAL rather than 4 MB: fewer syncs of the file, and a
  // page changed by several groups is copied once. The WAL is cut back after each.
  db.Exec("PRAGMA wal_autocheckpoint = 10000");
  db.Exec("PRAGMA journal_size_limit = 67108864");
  sqlite::Transaction tx(db);
  db.Exec(Schema);
  tx.Commit();
  return db;
}

sqlite::Database OpenLogForReading(const std::string& path) {
  // A reader must not create an empty file where the log should be.
  if (!std::filesystem::exists(path)) throw std::runtime_error(path + " does not exist");
  sqlite::Database db(path);
  db.Exec(BusyTimeout);
  db.Exec("PRAGMA query_only = 1");
  // Keep the inner pages of the tables in memory, and map what SQLite allows (2 GB)
  // instead of copying every page in.
  db.Exec("PRAGMA cache_size = -16384");
  db.Exec("PRAGMA mmap_size = 2147418112");
  sqlite::Statement check(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'records'");
  auto q = check.Bind();
  if (!q.Step()) throw std::runtime_error(path + " is not a record log");
  return db;
}

ReadSnapshot::ReadSnapshot(sqlite::Database& db) : db_(db) { db_.Exec("BEGIN"); }

ReadSnapshot::~ReadSnapshot() { sqlite3_exec(db_.Handle(), "COMMIT", nullptr, nullptr, nullptr); }

}  // namespace telvaro
