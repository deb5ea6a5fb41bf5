#include "tasks/SqliteTaskFile.h"

#include <algorithm>
#include <stdexcept>

namespace telvaro {
namespace {

// How long Open waits for another connection that still holds the file.
constexpr int BusyTimeoutMs = 500;

constexpr const char* Schema = R"sql(
CREATE TABLE IF NOT EXISTS TASKS (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  DEV_ID TEXT NOT NULL,
  "Offset" INTEGER NOT NULL,
  BLK_NUM INTEGER NOT NULL,
  BLK_SIZE INTEGER NOT NULL,
  CMD BLOB NOT NULL,
  QE INTEGER NOT NULL DEFAULT 0,
  File INTEGER NOT NULL DEFAULT 0,
  QueuedAt REAL
);
CREATE INDEX IF NOT EXISTS TASKS_DEV_ID_BLK_NUM ON TASKS(DEV_ID, BLK_NUM);
CREATE TABLE IF NOT EXISTS Fuels (
  cnt INTEGER PRIMARY KEY,
  ID TEXT,
  utcdate REAL,
  a_event INTEGER,
  lat REAL,
  lon REAL,
  speed REAL,
  keyid TEXT,
  fuel INTEGER,
  Fuelsensor1 INTEGER,
  Fuelsensor2 INTEGER
);
CREATE INDEX IF NOT EXISTS Fuels_utcdate ON Fuels(utcdate);
CREATE TABLE IF NOT EXISTS TaskKeys (
  IdempotencyKey BLOB PRIMARY KEY,
  DEV_ID TEXT NOT NULL,
  Digest INTEGER NOT NULL,
  Task INTEGER NOT NULL,
  CreatedAt REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS TaskKeys_CreatedAt ON TaskKeys(CreatedAt);
)sql";

/// True when the table `table` has the column `column`.
bool HasColumn(const sqlite::Database& db, std::string_view table, std::string_view column) {
  sqlite::Statement info(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  auto q = info.Bind();
  q.Text(1, table).Text(2, column);
  return q.Step();
}

sqlite::Database OpenTaskDatabase(const std::string& path) {
  sqlite::Database db(path);
  db.Exec(("PRAGMA busy_timeout = " + std::to_string(BusyTimeoutMs)).c_str());
  // This connection is the file's only user while it is open: the per-terminal row
  // counts are true only if nobody else writes TASKS, and a second server on the same
  // directory fails here instead of handing out the same tasks. It also spares every
  // statement its file locks and the shared-memory index.
  db.Exec("PRAGMA locking_mode = EXCLUSIVE");
  // WAL with synchronous=NORMAL: a committed statement is in the WAL file before the
  // call returns, so it survives the process being killed.
  db.Exec("PRAGMA journal_mode = WAL");
  db.Exec("PRAGMA synchronous = NORMAL");
  // Checkpoints are the only syncs to disk. Every committed row appends its dirty pages
  // (table and index) to the WAL, so the default of 1000 pages would sync after a few
  // hundred rows and cap the insert rate on slow disks.
  db.Exec("PRAGMA wal_autocheckpoint = 10000");
  sqlite::Transaction tx(db);
  db.Exec(Schema);
  // Files made before tasks kept the time they were queued, or had a lifetime, lack
  // those columns; their rows keep none.
  if (!HasColumn(db, "TASKS", "QueuedAt")) db.Exec("ALTER TABLE TASKS ADD COLUMN QueuedAt REAL");
  if (!HasColumn(db, "TASKS", "ExpiresAt")) db.Exec("ALTER TABLE TASKS ADD COLUMN ExpiresAt REAL");
  tx.Commit();
  return db;
}

}  // namespace

SqliteTaskFile::SqliteTaskFile(const std::string& path, std::atomic<std::int64_t>& queued)
    : db(OpenTaskDatabase(path)),
      addTask(db,
              "INSERT INTO TASKS (DEV_ID, \"Offset\", BLK_NUM, BLK_SIZE, CMD, QE, File, ExpiresAt, QueuedAt) "
              "VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?8) RETURNING ID"),
      expireOf(db,
               "DELETE FROM TASKS WHERE DEV_ID = ?1 AND ExpiresAt <= ?2 "
               "RETURNING ID, DEV_ID, \"Offset\", BLK_SIZE, length(CMD)"),
      expireAll(db, "DELETE FROM TASKS WHERE ExpiresAt <= ?1 RETURNING ID, DEV_ID, \"Offset\", BLK_SIZE, length(CMD)"),
      firstTask(db, "SELECT ID, CMD FROM TASKS WHERE DEV_ID = ?1 ORDER BY BLK_NUM, ID LIMIT 1"),
      markTaken(db, "UPDATE TASKS SET QE = 1 WHERE ID = ?1"),
      delTaken(db, "DELETE FROM TASKS WHERE DEV_ID = ?1 AND QE = 1 AND File = 0"),
      releaseTaken(db, "UPDATE TASKS SET QE = 0 WHERE DEV_ID = ?1 AND QE = 1"),
      delOldBlocks(db, "DELETE FROM TASKS WHERE DEV_ID = ?1 AND File = 1 AND \"Offset\" < ?2"),
      stopFile(db, "DELETE FROM TASKS WHERE DEV_ID = ?1 AND BLK_SIZE > 0"),
      countFiles(db, "SELECT COUNT(*) FROM TASKS WHERE DEV_ID = ?1 AND File = 1"),
      countBounded(db,
                   "SELECT COUNT(*) FROM TASKS WHERE DEV_ID = ?1 AND (BLK_SIZE < 0 AND \"Offset\" < 0 OR "
                   "BLK_SIZE >= 0 AND BLK_NUM = 0) AND (ExpiresAt IS NULL OR ExpiresAt > ?2)"),
      listTasks(db,
                "SELECT ID, \"Offset\", BLK_SIZE, length(CMD), QueuedAt FROM TASKS WHERE DEV_ID = ?1 "
                "AND (ExpiresAt IS NULL OR ExpiresAt > ?2) ORDER BY BLK_NUM, ID"),
      taskOf(db, "SELECT ID, \"Offset\", BLK_SIZE, length(CMD), QueuedAt FROM TASKS WHERE DEV_ID = ?1 AND ID = ?2"),
      delAll(db, "DELETE FROM TASKS WHERE DEV_ID = ?1"),
      delOne(db, "DELETE FROM TASKS WHERE ID = ?1"),
      addFuel(db,
              "INSERT INTO Fuels (ID, utcdate, a_event, lat, lon, speed, keyid, fuel, "
              "Fuelsensor1, Fuelsensor2) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"),
      fuelReport(db,
                 "SELECT cnt, ID, utcdate, a_event, lat, lon, speed, keyid, fuel, Fuelsensor1, "
                 "Fuelsensor2 FROM Fuels WHERE utcdate BETWEEN ?1 AND ?2 ORDER BY cnt"),
      findKey(db, "SELECT DEV_ID, Digest, Task, CreatedAt FROM TaskKeys WHERE IdempotencyKey = ?1"),
      putKey(db,
             "INSERT OR REPLACE INTO TaskKeys (IdempotencyKey, DEV_ID, Digest, Task, CreatedAt) "
             "VALUES (?1, ?2, ?3, ?4, ?5)"),
      expireKeys(db, "DELETE FROM TaskKeys WHERE CreatedAt <= ?1"),
      total_(queued) {
  // Whether a task an earlier run handed out was written is unknown: the run may
  // have ended between the hand-out and the write. Untaken again, it is written once
  // more rather than deleted unwritten by the next DelTask for its terminal. A file
  // that refuses the update is opened all the same, its tasks left as they are.
  try {
    db.Exec("UPDATE TASKS SET QE = 0 WHERE QE = 1");
  } catch (const std::runtime_error&) {
  }
  CountRows();
}

void SqliteTaskFile::CountRows() {
  rows_.clear();
  sqlite::Statement perTerminal(db, "SELECT DEV_ID, COUNT(*) FROM TASKS GROUP BY DEV_ID");
  auto q = perTerminal.Bind();
  std::int64_t all = 0;
  while (q.Step()) {
    rows_.emplace(q.ColumnBytes(0), static_cast<int>(q.ColumnInt(1)));
    all += q.ColumnInt(1);
  }
  total_.store(all, std::memory_order_relaxed);
}

int SqliteTaskFile::RowsOf(std::string_view id) const {
  const auto it = rows_.find(id);
  return it == rows_.end() ? 0 : it->second;
}

void SqliteTaskFile::Forget(std::string_view id, int deleted) {
  const auto it = rows_.find(id);
  if (it == rows_.end()) return;
  const int gone = std::min(deleted, it->second);
  it->second -= gone;
  total_.fetch_sub(gone, std::memory_order_relaxed);
  if (it->second <= 0) rows_.erase(it);
}

void SqliteTaskFile::Added(std::string_view id) {
  auto it = rows_.find(id);
  if (it == rows_.end()) it = rows_.emplace(std::string(id), 0).first;
  ++it->second;
  total_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace telvaro
