/*
 * Tests the task queue of both stores through TaskDatabase. Producers add commands (offset -1),
 * acknowledgements (a position, with block number -1) and file blocks through AddTask. The device
 * side takes tasks with GetFirstTaskBlock, confirms a write with DelTask, and confirms upload
 * progress with DelOldTaskBlocksOffset. Many tests compare the store's own counts with a raw
 * COUNT(*) through Table. SqliteTaskDb cases cover what only the file shows: older schemas, the
 * single connection and open errors. Forked children killed with SIGKILL check what survives a
 * crash.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/tasks/TaskDbFixture.h"

namespace telvaro {
namespace {

using testing::Engine;
using testing::SqliteTaskDb;
using testing::TaskDb;

// The main terminal ID. Tests that need a second terminal use "other".
constexpr std::string_view Imei = "352093081234567";

// Producers' task kinds.
void AddCommand(TaskStore& dm, std::string_view id, std::string_view bytes) { dm.AddTask(id, -1, -1, -1, bytes); }
// An acknowledgement is a row with a position but no block number or size.
void AddAck(TaskStore& dm, std::string_view id, std::int32_t pos, std::string_view bytes) {
  dm.AddTask(id, pos, -1, -1, bytes);
}
// The offset is num * 1024 whatever `size` is, so block 1 starts at 1024. The payload is "block"
// plus the number, which is 6 bytes for the numbers used here.
void AddBlock(TaskStore& dm, std::string_view id, std::int32_t num, std::int32_t size) {
  dm.AddTask(id, num * 1024, num, size, "block" + std::to_string(num));
}

// PostgreSQL reports the table and index names in lower case. SQLite keeps them as created, and
// the SQLite file must also be in WAL journal mode.
TEST_P(TaskDb, NewDatabaseGetsItsTablesAndKeepsRowsWhenReopened) {
  {
    Table t(*this);
    if (Postgres()) {
      EXPECT_EQ(t->Int("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() "
                       "AND table_name IN ('tasks', 'fuels', 'taskinstances', 'taskholders')"),
                4);
      EXPECT_EQ(t->Int("SELECT COUNT(*) FROM pg_indexes WHERE schemaname = current_schema() AND "
                       "indexname IN ('tasks_dev_id_blk_num', 'fuels_utcdate')"),
                2);
    } else {
      EXPECT_EQ(t->Int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('TASKS', 'Fuels')"), 2);
      EXPECT_EQ(t->Int("SELECT COUNT(*) FROM pragma_index_list('TASKS')"), 1);
      EXPECT_EQ(t->Int("SELECT COUNT(*) FROM pragma_index_list('Fuels')"), 1);
      EXPECT_EQ(t->Int("SELECT COUNT(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"), 1);
    }
  }

  AddCommand(dm_, Imei, "first");
  AddBlock(dm_, Imei, 0, 100);
  FuelEvent e;
  e.ID = Imei;
  dm_.AddFuelEvent(e);
  // Closing and opening again checks that the rows live in the database and not only in the store
  // object.
  dm_.Close();
  EXPECT_FALSE(dm_.IsOpen());

  Open();
  ASSERT_TRUE(dm_.IsOpen());
  dm_.Hold(Imei);
  // The per-terminal counts are rebuilt from the file.
  EXPECT_EQ(dm_.CountCommandsFor(Imei), 2);
  // Of the two rows, the block added with AddBlock is the one file row.
  EXPECT_EQ(dm_.CountFileCommandsFor(Imei), 1);
  EXPECT_EQ(dm_.GetFirstTaskBlock(Imei).CMD, "first");
  Table t(*this);
  // The fuel event was kept across the restart as well.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM Fuels"), 1);
}

// Files made before tasks had a lifetime get its column; their rows have none.
TEST_P(SqliteTaskDb, OlderFileGainsTheLifetimeColumn) {
  {
    Table t(*this);
    // Rebuilds TASKS without the ExpiresAt column and adds one row. When Table goes out of scope,
    // the store opens this older table and must add the column itself.
    t->Exec("DROP TABLE TASKS;"
            "CREATE TABLE TASKS (ID INTEGER PRIMARY KEY AUTOINCREMENT, DEV_ID TEXT NOT NULL, \"Offset\" INTEGER NOT "
            "NULL, BLK_NUM INTEGER NOT NULL, BLK_SIZE INTEGER NOT NULL, CMD BLOB NOT NULL, QE INTEGER NOT NULL "
            "DEFAULT 0, File INTEGER NOT NULL DEFAULT 0);"
            "INSERT INTO TASKS (DEV_ID, \"Offset\", BLK_NUM, BLK_SIZE, CMD) VALUES ('352093081234567', -1, -1, -1, "
            "'old');");
  }
  // The old row is still handed out after the column is added.
  EXPECT_EQ(dm_.GetFirstTaskBlock(Imei).CMD, "old");
  Table t(*this);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM TASKS WHERE ExpiresAt IS NULL"), 1);
}

// A task handed out and never written must not be taken for a written one: neither
// one released by its connection nor one handed out by a run that ended before the write.
TEST_P(TaskDb, TaskHandedOutButNotWrittenSurvivesTheNextDelTask) {
  dm_.Hold(Imei);
  // The first pass releases the taken task; the second restarts the store instead. Each pass ends
  // with an empty queue, so the second pass starts clean.
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "handed out before a restart" : "released");
    AddCommand(dm_, Imei, "unwritten");
    ASSERT_EQ(dm_.GetFirstTaskBlock(Imei).CMD, "unwritten");
    if (restart) {
      dm_.Close();
      Open();
      dm_.Hold(Imei);
    } else {
      dm_.ReleaseTaken(Imei);
    }
    // After the release or the restart, this DelTask must remove nothing. The task is no longer
    // counted as taken.
    dm_.DelTask(Imei);  // as after a handshake reply
    EXPECT_EQ(dm_.CountCommandsFor(Imei), 1);
    ASSERT_EQ(dm_.GetFirstTaskBlock(Imei).CMD, "unwritten");
    dm_.DelTask(Imei);  // as after its own write
    EXPECT_EQ(dm_.CountCommandsFor(Imei), 0);
  }
}

// The per-terminal counts hold only while no one else writes the file.
TEST_P(SqliteTaskDb, SecondOpenOfTheSameFileFails) {
  // Opening the file a second time while the fixture's store holds it must throw SQLite's
  // "database is locked".
  SqliteTaskStore second;
  try {
    second.Open(path_);
    FAIL() << "a second connection opened the task database";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "database is locked");
  }
  // The failed second open must leave the first store working.
  AddCommand(dm_, Imei, "still mine");
  EXPECT_EQ(dm_.CountCommandsFor(Imei), 1);
}

TEST_P(TaskDb, CommandsFirstThenTheLowestBlockUntilAPositionBeyondIt) {
  dm_.Hold(Imei);
  // Blocks are queued before and between the commands: order is by block number,
  // then by insertion.
  AddBlock(dm_, Imei, 1, 1024);
  AddCommand(dm_, Imei, "cmdA");
  AddBlock(dm_, Imei, 0, 1024);
  AddCommand(dm_, Imei, "cmdB");
  AddBlock(dm_, Imei, 2, 10);

  TaskBlock t = dm_.GetFirstTaskBlock(Imei);
  EXPECT_EQ(t.CMD, "cmdA");
  EXPECT_EQ(t.BLK_NUM, 1);
  // Off is the number of queued rows, the handed-out one included: two commands and three blocks
  // make 5.
  EXPECT_EQ(t.Off, 5);
  dm_.DelTask(Imei);
  EXPECT_EQ(dm_.GetFirstTaskBlock(Imei).CMD, "cmdB");
  dm_.DelTask(Imei);

  // DelTask never deletes a file block, so block 0 is handed out again on every pass. Three rows
  // remain, giving Off 3.
  for (int again = 0; again < 3; ++again) {
    t = dm_.GetFirstTaskBlock(Imei);
    EXPECT_EQ(t.CMD, "block0");
    EXPECT_EQ(t.Off, 3);
    dm_.DelTask(Imei);  // leaves the taken block
  }
  // Positions remove blocks whose offset lies below them. 0 removes none, 1024 removes block 0
  // (offset 0) but keeps block 1 (offset 1024), and 1 << 30 removes all.
  dm_.DelOldTaskBlocksOffset(Imei, 0);  // not beyond block 0
  EXPECT_EQ(dm_.GetFirstTaskBlock(Imei).CMD, "block0");
  dm_.DelOldTaskBlocksOffset(Imei, 1024);
  EXPECT_EQ(dm_.GetFirstTaskBlock(Imei).CMD, "block1");
  dm_.DelOldTaskBlocksOffset(Imei, 1 << 30);
  EXPECT_EQ(dm_.CountFileCommandsFor(Imei), 0);

  // An empty queue gives an empty command, block number -1 and Off 0.
  t = dm_.GetFirstTaskBlock(Imei);
  EXPECT_EQ(t.CMD, "");
  EXPECT_EQ(t.BLK_NUM, -1);
  EXPECT_EQ(t.Off, 0);
}

TEST_P(TaskDb, OffCountsTheTaskJustHandedOut) {
  dm_.Hold(Imei);
  AddCommand(dm_, Imei, "only");
  const TaskBlock t = dm_.GetFirstTaskBlock(Imei);
  EXPECT_EQ(t.BLK_NUM, 1);
  EXPECT_EQ(t.Off, 1);
  Table table(*this);
  // Handing out sets QE on the row. The CAST lets both engines report it as an integer.
  EXPECT_EQ(table->Int("SELECT CAST(QE AS INTEGER) FROM TASKS"), 1);
}

TEST_P(TaskDb, DelTaskLeavesFileBlocksAndUntakenTasksAndOtherTerminals) {
  dm_.Hold(Imei);
  dm_.Hold("other");
  AddCommand(dm_, Imei, "taken");
  AddCommand(dm_, "other", "taken elsewhere");
  // One command is taken for each terminal, so DelTask has something to remove on both.
  dm_.GetFirstTaskBlock(Imei);
  dm_.GetFirstTaskBlock("other");
  // Queued after the take, so the next DelTask leaves it.
  AddCommand(dm_, Imei, "untaken");
  AddBlock(dm_, Imei, 0, 1024);

  dm_.DelTask(Imei);
  // Left for Imei: the untaken command and the block. The other terminal's taken command is
  // untouched.
  EXPECT_EQ(dm_.CountCommandsFor(Imei), 2);
  EXPECT_EQ(dm_.CountCommandsFor("other"), 1);
  EXPECT_EQ(dm_.GetFirstTaskBlock(Imei).CMD, "untaken");
  dm_.DelTask(Imei);
  // The block was handed out too, and still stays until acknowledged.
  EXPECT_EQ(dm_.GetFirstTaskBlock(Imei).CMD, "block0");
  dm_.DelTask(Imei);
  EXPECT_EQ(dm_.CountCommandsFor(Imei), 1);
}

// An upload acknowledgement used to delete every row below the position, plain
// commands (offset -1) and received-file acknowledgements included.
TEST_P(TaskDb, UploadPositionDeletesOnlyFileBlocks) {
  dm_.Hold(Imei);
  AddCommand(dm_, Imei, "setparam");
  AddAck(dm_, Imei, 4096, "ack");
  AddBlock(dm_, Imei, 0, 1024);
  AddBlock(dm_, Imei, 1, 1024);
  AddBlock(dm_, Imei, 2, 1024);
  dm_.GetFirstTaskBlock(Imei);  // the command is taken, not yet written

  // Only blocks 0 and 1 (offsets 0 and 1024) lie below 2048. The command, the acknowledgement and
  // block 2 stay, which makes 3 rows.
  dm_.DelOldTaskBlocksOffset(Imei, 2048);
  EXPECT_EQ(dm_.CountCommandsFor(Imei), 3);
  EXPECT_EQ(dm_.CountFileCommandsFor(Imei), 1);
  // The taken but unwritten command is handed out again. The acknowledgement follows it by
  // insertion order, since both have block number -1.
  EXPECT_EQ(dm_.GetFirstTaskBlock(Imei).CMD, "setparam");
  dm_.DelTask(Imei);
  EXPECT_EQ(dm_.GetFirstTaskBlock(Imei).CMD, "ack");
  dm_.DelTask(Imei);
  EXPECT_EQ(dm_.GetFirstTaskBlock(Imei).CMD, "block2");
}

TEST_P(TaskDb, StopFileTransmitKeepsTheEmptyFileRowAndNonFileTasks) {
  // A zero-size block stands for an empty file. StopFileTransmit keeps it and removes the
  // terminal's other blocks.
  AddBlock(dm_, Imei, 0, 0);  // an upload of an empty file
  AddBlock(dm_, "other", 0, 100);
  AddBlock(dm_, Imei, 0, 512);
  AddBlock(dm_, Imei, 1, 1);
  AddCommand(dm_, Imei, "cmd");

  dm_.StopFileTransmit(Imei);
  // Left: the command and the empty-file row.
  EXPECT_EQ(dm_.CountCommandsFor(Imei), 2);
  EXPECT_EQ(dm_.CountFileCommandsFor(Imei), 1);
  EXPECT_EQ(dm_.CountFileCommandsFor("other"), 1);
  Table t(*this);
  // `?1` is bound as bytes, and File is tested as an integer, so the same SQL runs on both
  // engines.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM TASKS WHERE DEV_ID = ?1 AND BLK_SIZE = 0 AND File", Imei), 1);
}

TEST_P(TaskDb, TerminalIdsAreComparedAsValues) {
  // The IDs hold quotes, SQL text, a NUL byte and bytes that are not valid UTF-8. ID i gets i + 1
  // commands whose bytes equal the ID.
  const std::array<std::string, 6> ids = {"a'b", "a", "a' OR '1'='1", "a\"b;--", std::string("a\0b", 3),
                                           "\xC0\xFF\x01"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    dm_.Hold(ids[i]);
    for (std::size_t n = 0; n <= i; ++n) AddCommand(dm_, ids[i], ids[i]);
  }

  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dm_.CountCommandsFor(ids[i]), static_cast<int>(i + 1));
    EXPECT_EQ(dm_.GetFirstTaskBlock(ids[i]).CMD, ids[i]);
  }
  // Every ID has one taken command from the loop above. DelTask removes only that of "a' OR
  // '1'='1", taking it from 3 to 2. The offset call and the stop find no blocks for their IDs, so
  // those counts stay.
  dm_.DelTask("a' OR '1'='1");
  dm_.DelOldTaskBlocksOffset("a'b", 100);
  dm_.StopFileTransmit("a\"b;--");
  const std::array<int, 6> left = {1, 2, 2, 4, 5, 6};
  Table t(*this);
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(t->Int("SELECT COUNT(*) FROM TASKS WHERE DEV_ID = ?1", ids[i]), left[i]) << i;
  // 1 + 2 + 2 + 4 + 5 + 6 rows remain, which is 20.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM TASKS"), 20);
}

TEST_P(TaskDb, CommandBytesAreKeptExactly) {
  dm_.Hold(Imei);
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // The test covers every byte value, an empty command, and a command of 70000 bytes.
  const std::string big(70000, '\xCC');
  for (const std::string& bytes : {all, std::string(), big}) {
    AddCommand(dm_, Imei, bytes);
    const TaskBlock t = dm_.GetFirstTaskBlock(Imei);
    EXPECT_EQ(t.BLK_NUM, 1);
    EXPECT_EQ(t.CMD, bytes);
    dm_.DelTask(Imei);
  }
  EXPECT_EQ(dm_.CountCommandsFor(Imei), 0);
}

// The in-memory counts decide whether SQLite is asked at all, so they must follow
// the table through any mix of writes.
TEST_P(TaskDb, CountsFollowTheTableThroughEveryWrite) {
  const std::array<std::string, 3> ids = {"t1", "t2", "t3"};
  for (const std::string& id : ids) dm_.Hold(id);
  // The fixed seed replays the same 300 random steps on each run. Every tenth step compares the
  // counts with the table.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    const std::string& id = ids[rng() % ids.size()];
    switch (rng() % 9) {
      case 0: AddCommand(dm_, id, "c"); break;
      case 1: AddAck(dm_, id, static_cast<int>(rng() % 5000), "a"); break;
      case 2: case 3: AddBlock(dm_, id, static_cast<int>(rng() % 5), static_cast<int>(rng() % 3)); break;
      case 4: dm_.GetFirstTaskBlock(id); dm_.DelTask(id); break;
      case 5: dm_.DelOldTaskBlocksOffset(id, static_cast<int>(rng() % 5000)); break;
      case 6: if (rng() % 4 == 0) dm_.StopFileTransmit(id); else dm_.GetFirstTaskBlock(id); break;
      case 7: if (rng() % 4 == 0) dm_.RemoveTasks(id); break;
      case 8: {
        const auto listed = dm_.ListTasks(id);
        if (!listed.empty()) dm_.RemoveTask(id, listed[rng() % listed.size()].n);
        break;
      }
    }
    if (i % 10 != 9) continue;
    // The counts are read before Table is opened, because with SQLite the store is closed while a
    // Table lives.
    std::array<int, ids.size()> counts;
    for (std::size_t n = 0; n < ids.size(); ++n) counts[n] = dm_.CountCommandsFor(ids[n]);
    const std::int64_t total = dm_.QueuedTaskCount();
    Table t(*this);
    for (std::size_t n = 0; n < ids.size(); ++n)
      ASSERT_EQ(counts[n], t->Int("SELECT COUNT(*) FROM TASKS WHERE DEV_ID = ?1", ids[n])) << "step " << i;
    ASSERT_EQ(total, t->Int("SELECT COUNT(*) FROM TASKS")) << "step " << i;
  }
}

TEST_P(TaskDb, ListingShowsKindSizeAndTimeInHandOutOrder) {
  // The before and after times bracket the adds, and each queue time must fall between them within
  // a small rounding slack.
  const DateTime before = NowUtc();
  AddBlock(dm_, Imei, 1, 700);
  AddBlock(dm_, Imei, 0, 1024);
  AddAck(dm_, Imei, 4096, "ack-bytes");
  AddCommand(dm_, Imei, std::string(42, 'c'));
  AddCommand(dm_, "other", "not listed");
  const DateTime after = NowUtc();
  // Hold comes after the adds here. The listing must still see all four rows.
  dm_.Hold(Imei);

  const auto listed = dm_.ListTasks(Imei);
  ASSERT_EQ(listed.size(), 4u);
  // Commands and acknowledgements (block number -1) first, then blocks by number.
  const std::vector<std::pair<TaskKind, std::int64_t>> expected = {
      {TaskKind::Acknowledgement, 9}, {TaskKind::Command, 42}, {TaskKind::FileBlock, 6}, {TaskKind::FileBlock, 6}};
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].kind, expected[i].first) << i;
    EXPECT_EQ(listed[i].size, expected[i].second) << i;  // the bytes queued ("block0" for a block here)
    ASSERT_TRUE(listed[i].queuedAt) << i;
    EXPECT_GE(*listed[i].queuedAt, before - 1e-8);
    EXPECT_LE(*listed[i].queuedAt, after + 1e-8);
  }
  EXPECT_GT(listed[2].n, listed[3].n);  // numbers are the rows' IDs: block 0 was queued after block 1
  // The listing is the hand-out order.
  EXPECT_EQ(dm_.GetFirstTaskBlock(Imei).CMD, "ack-bytes");
  EXPECT_TRUE(dm_.ListTasks("nobody").empty());
}

TEST_P(TaskDb, RemovalTakesOnlyTheTerminalsOwnTasks) {
  AddCommand(dm_, Imei, "c1");
  AddCommand(dm_, Imei, "c2");
  AddAck(dm_, Imei, 10, "a");
  AddBlock(dm_, Imei, 0, 100);
  AddCommand(dm_, "other", "kept");
  dm_.Hold(Imei);
  dm_.Hold("other");
  // The numbers come from ListTasks, so the removal calls below use real row numbers.
  const std::int64_t othersTask = dm_.ListTasks("other").at(0).n;
  const std::int64_t first = dm_.ListTasks(Imei).at(0).n;

  // A number of another terminal's task, or of none, removes nothing.
  EXPECT_FALSE(dm_.RemoveTask(Imei, othersTask));
  EXPECT_FALSE(dm_.RemoveTask(Imei, othersTask + 100));
  EXPECT_FALSE(dm_.RemoveTask("nobody", first));
  const auto one = dm_.RemoveTask(Imei, first);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->n, first);
  EXPECT_EQ(one->kind, TaskKind::Command);
  // "c1" is 2 bytes.
  EXPECT_EQ(one->size, 2);
  EXPECT_FALSE(dm_.RemoveTask(Imei, first));  // gone
  EXPECT_EQ(dm_.CountCommandsFor(Imei), 3);

  // RemoveTasks reports what it removed by kind: here one command, one acknowledgement and one
  // block. A second call finds nothing.
  const RemovedTasks all = dm_.RemoveTasks(Imei);
  EXPECT_EQ(all.commands, 1);
  EXPECT_EQ(all.acknowledgements, 1);
  EXPECT_EQ(all.fileBlocks, 1);
  EXPECT_EQ(all.Total(), 3);
  EXPECT_EQ(dm_.RemoveTasks(Imei).Total(), 0);
  EXPECT_EQ(dm_.CountCommandsFor(Imei), 0);
  // Only the other terminal's task is left.
  EXPECT_EQ(dm_.QueuedTaskCount(), 1);
  EXPECT_EQ(dm_.GetFirstTaskBlock("other").CMD, "kept");
}

// A file made before queue times were kept gains the column; its rows show no time.
TEST_P(SqliteTaskDb, OlderFileGainsTheQueueTimeColumn) {
  // The fixture's store is closed, so the raw connection can build a separate file without the
  // queue-time column.
  dm_.Close();
  const std::string old = (dir_ / "old.mdb").string();
  {
    testing::RawSqlite raw(old);
    raw.Exec(
        "CREATE TABLE TASKS (ID INTEGER PRIMARY KEY AUTOINCREMENT, DEV_ID TEXT NOT NULL, \"Offset\" INTEGER "
        "NOT NULL, BLK_NUM INTEGER NOT NULL, BLK_SIZE INTEGER NOT NULL, CMD BLOB NOT NULL, QE INTEGER NOT NULL "
        "DEFAULT 0, File INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO TASKS (DEV_ID, \"Offset\", BLK_NUM, BLK_SIZE, CMD) VALUES ('352093081234567', -1, -1, -1, 'x');");
  }
  sqlite_.Open(old);
  EXPECT_EQ(dm_.QueuedTaskCount(), 1);
  AddCommand(dm_, Imei, "new");
  const auto listed = dm_.ListTasks(Imei);
  ASSERT_EQ(listed.size(), 2u);
  // The old row has no queue time; the row added after opening has one.
  EXPECT_FALSE(listed[0].queuedAt);
  EXPECT_TRUE(listed[1].queuedAt);
  dm_.Close();
  sqlite_.Open(old);  // the second open finds the column
  EXPECT_EQ(dm_.ListTasks(Imei).size(), 2u);
}

// Four threads each run 50 rounds. Each round adds to its own terminal and to "shared", takes and
// writes its own task, and takes the shared task without writing it. Own queues end empty, and
// "shared" holds 4 * 50 = 200 rows.
TEST_P(TaskDb, ConcurrentCallersKeepCountsTrue) {
  dm_.Hold("shared");
  for (int n = 0; n < 4; ++n) dm_.Hold("own" + std::to_string(n));
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) {
    threads.emplace_back([this, n] {
      const std::string own = "own" + std::to_string(n);
      for (int i = 0; i < 50; ++i) {
        AddCommand(dm_, own, "x");
        AddCommand(dm_, "shared", "y");
        dm_.GetFirstTaskBlock(own);
        dm_.DelTask(own);
        dm_.GetFirstTaskBlock("shared");
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int n = 0; n < 4; ++n) EXPECT_EQ(dm_.CountCommandsFor("own" + std::to_string(n)), 0);
  EXPECT_EQ(dm_.CountCommandsFor("shared"), 200);
  Table t(*this);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM TASKS"), 200);
}

TEST_P(SqliteTaskDb, UnopenableDatabaseFailsWithTheSqliteMessage) {
  SqliteTaskStore dm;
  try {
    // The message carries the system's reason after SQLite's text.
    dm.Open((dir_ / "missing" / "upd_sw.mdb").string());
    FAIL() << "opened a file in a missing directory";
  } catch (const std::runtime_error& e) {
    // SQLite's message, and the system's reason that says what to fix.
    EXPECT_STREQ(e.what(), "unable to open database file (No such file or directory)");
  }
  EXPECT_FALSE(dm.IsOpen());

  // 4096 'x' bytes make a file that SQLite rejects when opened.
  std::ofstream((dir_ / "garbage.mdb").string()) << std::string(4096, 'x');
  try {
    dm.Open((dir_ / "garbage.mdb").string());
    FAIL() << "opened a file that is no database";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "file is not a database");
  }
  EXPECT_FALSE(dm.IsOpen());
}

// On a closed store every call throws runtime_error, except QueuedTaskCount, which gives 0, and
// DelTask and Release, which stay silent.
TEST_P(TaskDb, ClosedDatabaseThrowsExceptFromDelTask) {
  dm_.Hold(Imei);
  dm_.Close();
  EXPECT_THROW(AddCommand(dm_, Imei, "x"), std::runtime_error);
  EXPECT_THROW(dm_.GetFirstTaskBlock(Imei), std::runtime_error);
  EXPECT_THROW(dm_.DelOldTaskBlocksOffset(Imei, 0), std::runtime_error);
  EXPECT_THROW(dm_.StopFileTransmit(Imei), std::runtime_error);
  EXPECT_THROW(dm_.CountCommandsFor(Imei), std::runtime_error);
  EXPECT_THROW(dm_.CountFileCommandsFor(Imei), std::runtime_error);
  EXPECT_THROW(dm_.AddFuelEvent({}), std::runtime_error);
  EXPECT_THROW(dm_.GetFuelReport("REPORT*01.01.2024*02.01.2024*"), std::runtime_error);
  EXPECT_THROW(dm_.ListTasks(Imei), std::runtime_error);
  EXPECT_THROW(dm_.RemoveTasks(Imei), std::runtime_error);
  EXPECT_THROW(dm_.RemoveTask(Imei, 1), std::runtime_error);
  EXPECT_EQ(dm_.QueuedTaskCount(), 0);
  EXPECT_NO_THROW(dm_.DelTask(Imei));
  EXPECT_NO_THROW(dm_.Release(Imei));
}

// Statements that fail (here refused by triggers) throw the database's message, store
// nothing and leave the counts true; DelTask stays silent.
TEST_P(TaskDb, FailingStatementsWriteNothing) {
  // Before the triggers exist, one command is taken and one block is queued. Each refused
  // statement then has a row it would touch.
  dm_.Hold(Imei);
  AddCommand(dm_, Imei, "taken");
  dm_.GetFirstTaskBlock(Imei);
  AddBlock(dm_, Imei, 0, 100);
  {
    Table t(*this);
    if (Postgres()) {
      t->Exec(
          "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION '% refused', "
          "TG_ARGV[0]; END $$;"
          "CREATE TRIGGER no_insert BEFORE INSERT ON TASKS FOR EACH ROW EXECUTE FUNCTION refuse('insert');"
          "CREATE TRIGGER no_update BEFORE UPDATE ON TASKS FOR EACH ROW EXECUTE FUNCTION refuse('update');"
          "CREATE TRIGGER no_delete BEFORE DELETE ON TASKS FOR EACH ROW EXECUTE FUNCTION refuse('delete');"
          "CREATE TRIGGER no_fuel BEFORE INSERT ON Fuels FOR EACH ROW EXECUTE FUNCTION refuse('fuel');");
    } else {
      t->Exec(
          "CREATE TRIGGER no_insert BEFORE INSERT ON TASKS BEGIN SELECT RAISE(ABORT, 'insert refused'); END;"
          "CREATE TRIGGER no_update BEFORE UPDATE ON TASKS BEGIN SELECT RAISE(ABORT, 'update refused'); END;"
          "CREATE TRIGGER no_delete BEFORE DELETE ON TASKS BEGIN SELECT RAISE(ABORT, 'delete refused'); END;"
          "CREATE TRIGGER no_fuel BEFORE INSERT ON Fuels BEGIN SELECT RAISE(ABORT, 'fuel refused'); END;");
    }
  }
  // Returns the runtime_error text, or "no error" when the call succeeds.
  const auto message = [](auto&& op) -> std::string {
    try {
      op();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ(message([&] { AddCommand(dm_, Imei, "new"); }), "insert refused");
  // Handing out marks the row with an UPDATE, so the update trigger refuses it.
  EXPECT_EQ(message([&] { dm_.GetFirstTaskBlock(Imei); }), "update refused");
  EXPECT_EQ(message([&] { dm_.DelOldTaskBlocksOffset(Imei, 1 << 30); }), "delete refused");
  EXPECT_EQ(message([&] { dm_.StopFileTransmit(Imei); }), "delete refused");
  EXPECT_EQ(message([&] { dm_.AddFuelEvent(FuelEvent{}); }), "fuel refused");
  EXPECT_EQ(message([&] { dm_.RemoveTasks(Imei); }), "delete refused");
  EXPECT_EQ(message([&] { dm_.RemoveTask(Imei, dm_.ListTasks(Imei).at(0).n); }), "delete refused");
  // DelTask meets the delete trigger but throws nothing.
  EXPECT_NO_THROW(dm_.DelTask(Imei));
  // The counts still show the two rows stored before the triggers.
  EXPECT_EQ(dm_.CountCommandsFor(Imei), 2);
  EXPECT_EQ(dm_.CountFileCommandsFor(Imei), 1);

  Table t(*this);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM TASKS"), 2);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM Fuels"), 0);
}

TEST_P(TaskDb, TasksAddedTogetherAreKeptAllOrNone) {
  dm_.Hold(Imei);
  // The throw inside AddTogether must undo both blocks already added.
  EXPECT_THROW(dm_.AddTogether([&] {
    AddBlock(dm_, Imei, 0, 1024);
    AddBlock(dm_, Imei, 1, 1024);
    throw std::runtime_error("the upload's request was cut short");
  }),
               std::runtime_error);
  EXPECT_EQ(dm_.CountCommandsFor(Imei), 0) << "the counts follow the rollback";
  // Block number -1 means nothing is left to hand out.
  EXPECT_EQ(dm_.GetFirstTaskBlock(Imei).BLK_NUM, -1);

  // Ended by a kill half-way: nothing of it is in the file.
  AddCommand(dm_, Imei, "before");
  // The store is closed so the child can open the file; SQLite allows one connection to it.
  dm_.Close();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child opens its own store, adds two blocks inside AddTogether, and kills itself before the
  // callback returns. _exit runs only if the kill did not.
  if (child == 0) {
    const auto dm = OpenAnother();
    dm->AddTogether([&] {
      AddBlock(*dm, Imei, 0, 1024);
      AddBlock(*dm, Imei, 1, 1024);
      ::kill(::getpid(), SIGKILL);
    });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  Open();
  dm_.Hold(Imei);
  // Only "before" is left; neither block of the cut-short group was kept.
  EXPECT_EQ(dm_.CountCommandsFor(Imei), 1);
  EXPECT_EQ(dm_.CountFileCommandsFor(Imei), 0);

  dm_.AddTogether([&] {
    AddBlock(dm_, Imei, 0, 1024);
    AddBlock(dm_, Imei, 1, 1024);
  });
  EXPECT_EQ(dm_.CountFileCommandsFor(Imei), 2);
}

TEST_P(TaskDb, AcceptedTaskSurvivesKill9RightAfterAddTask) {
  dm_.Close();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child kills itself as soon as AddTask returns. The reopened store must still find the
  // task.
  if (child == 0) {
    auto dm = OpenAnother();
    dm->AddTask(Imei, -1, -1, -1, "must survive");
    ::kill(::getpid(), SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  Open();
  dm_.Hold(Imei);
  EXPECT_EQ(dm_.CountCommandsFor(Imei), 1);
  EXPECT_EQ(dm_.GetFirstTaskBlock(Imei).CMD, "must survive");
}

// A command past its lifetime is removed instead of handed out, with a line saying so;
// acknowledgements and file blocks have none.
TEST_P(TaskDb, CommandsPastTheirLifetimeAreRemovedInsteadOfHandedOut) {
  using namespace std::chrono_literals;
  OperatorLog log;
  SystemTime now = std::chrono::system_clock::now();
  const auto clock = [&now] { return now; };
  Counter expired;
  Reopen({.commandTtl = 60s, .log = &log, .expired = &expired, .now = clock});
  dm_.Hold(Imei);
  // Command lifetimes: task 1 gets the default 60 s, task 2 gets 10 s, task 5 the default 60 s,
  // and task 6 5 s. Acknowledgements and blocks have none.
  AddCommand(dm_, Imei, "a");                                  // 1: the command lifetime
  EXPECT_EQ(dm_.AddCommand(Imei, "bb", 10s), 2);               // a lifetime of its own
  AddAck(dm_, Imei, 100, "k");                                 // 3
  AddBlock(dm_, Imei, 0, 10);                                  // 4
  EXPECT_EQ(dm_.AddCommand(Imei, "c", std::nullopt), 5);       // the command lifetime
  EXPECT_EQ(dm_.AddCommand("other", "x", 5s), 6);

  now += 30s;
  const TaskBlock t = dm_.GetFirstTaskBlock(Imei);
  EXPECT_EQ(t.CMD, "a");
  // At 30 s task 2 has expired and is removed instead of handed out. Off counts "a", "k", "block0"
  // and "c", which is 4.
  EXPECT_EQ(t.Off, 4) << "the expired command is gone";
  dm_.DelTask(Imei);
  now += 31s;
  // By 61 s task 5 has expired as well, and the hand-outs remove it. "k" and "block0" come out as
  // usual.
  EXPECT_EQ(dm_.GetFirstTaskBlock(Imei).CMD, "k");
  dm_.DelTask(Imei);
  EXPECT_EQ(dm_.GetFirstTaskBlock(Imei).CMD, "block0");
  EXPECT_EQ(dm_.CountCommandsFor("other"), 1) << "not handed out, not swept yet";
  // Task 6 of "other" was never handed out, so only the sweep removes it.
  EXPECT_EQ(dm_.RemoveExpired(), 1);
  EXPECT_EQ(dm_.CountCommandsFor("other"), 0);
  EXPECT_EQ(dm_.RemoveExpired(), 0);
  EXPECT_EQ(expired.Value(), 3u) << "two handed-out misses and one swept";
  auto lines = log.Lines();
  // The first logged line is dropped; only the removal lines after it are checked.
  lines.erase(lines.begin());
  EXPECT_EQ(lines, (std::vector<std::string>{"Removed expired task 2 of 352093081234567 (command, 2 bytes)",
                                             "Removed expired task 5 of 352093081234567 (command, 1 bytes)",
                                             "Removed expired task 6 of other (command, 1 bytes)"}));

  // Without a command lifetime a plain command stays, however long.
  Reopen({.log = &log, .now = clock});
  AddCommand(dm_, Imei, "forever");
  // Ten years later, with no lifetime configured, neither the sweep nor an offset beyond
  // everything removes the command.
  now += 24h * 3650;
  EXPECT_EQ(dm_.RemoveExpired(), 0);
  dm_.DelOldTaskBlocksOffset(Imei, 1 << 30);
  EXPECT_EQ(dm_.GetFirstTaskBlock(Imei).CMD, "forever");
}

// TaskDb cases run on both engines.
INSTANTIATE_TEST_SUITE_P(Engines, TaskDb, ::testing::Values(Engine::Sqlite, Engine::Postgres), testing::EngineName);
// SqliteTaskDb cases run on SQLite only.
INSTANTIATE_TEST_SUITE_P(File, SqliteTaskDb, ::testing::Values(Engine::Sqlite), testing::EngineName);

}  // namespace
}  // namespace telvaro
