/*
 * Keeps the writer's connection and the in-memory state that mirrors the file. The constructor
 * reads the log's identity, the last sequence number and the stored terminals in one transaction,
 * then IndexTail hands LiveTerminals every record after the last block flush. Commit writes a
 * group of records, any new terminal rows and the cursor moves in one transaction, and advances
 * lastSeq_ and tids_ only after it commits, so a failed call can be repeated unchanged.
 * FlushBlocks turns what LiveTerminals holds pending into block rows and updated terminal rows,
 * and Pruned drops deleted terminals from both maps.
 */
#include "recordlog/LogWriter.h"

#include <sqlite3.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "recordlog/LogSchema.h"

namespace telvaro {
namespace {

std::string NewLogId() {
  std::random_device random;
  std::string id;
  // Four values of the random device, each as at least eight zero-padded hex digits; the id is
  // stored once under 'id' and read back on every later open.
  for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", random());
  return id;
}

/// Records gathered at open are read in groups of this many, so the memory they take
/// while being read stays small.
constexpr std::int64_t TailChunk = 10000;

/// Reads the columns stored in this order from result column `first` on: the record
/// time, arrival, event, event value, data-frame flag, validity, latitude, longitude,
/// altitude, speed, course and satellites (as `records` and `terminals` hold them).
void ReadColumns(const sqlite::Statement::Use& q, int first, RecordColumns& c) {
  c.recordTime = q.ColumnInt(first);
  c.arrival = q.ColumnInt(first + 1);
  c.event = static_cast<std::int32_t>(q.ColumnInt(first + 2));
  c.eventValue = static_cast<std::int32_t>(q.ColumnInt(first + 3));
  c.dataFrame = q.ColumnInt(first + 4) != 0;
  c.valid = static_cast<std::uint8_t>(q.ColumnInt(first + 5));
  c.lat = q.ColumnReal(first + 6);
  c.lon = q.ColumnReal(first + 7);
  c.altitude = static_cast<std::int32_t>(q.ColumnInt(first + 8));
  c.speed = static_cast<std::int32_t>(q.ColumnInt(first + 9));
  c.course = static_cast<std::int32_t>(q.ColumnInt(first + 10));
  c.satellites = static_cast<std::uint8_t>(q.ColumnInt(first + 11));
}

}  // namespace

LogWriter::LogWriter(const std::string& path, std::shared_ptr<LiveTerminals> live)
    : db_(OpenLogForWriting(path)),
      live_(std::move(live)),
      insertRecord_(db_,
                    "INSERT INTO records (seq, tid, record_time, arrival, event, event_value, data_frame, "
                    "valid, lat, lon, altitude, speed, course, satellites, image) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)"),
      insertTerminal_(db_, "INSERT INTO terminals (name, last_seq, last_arrival) VALUES (?1, 0, 0)"),
      storeCursor_(db_, "INSERT INTO cursors (name, seq) VALUES (?1, ?2) "
                        "ON CONFLICT (name) DO UPDATE SET seq = excluded.seq"),
      deleteCursor_(db_, "DELETE FROM cursors WHERE name = ?1"),
      storeMeta_(db_, "INSERT INTO log_meta (key, value) VALUES (?1, ?2) "
                      "ON CONFLICT (key) DO UPDATE SET value = excluded.value"),
      insertBlock_(db_, "INSERT INTO terminal_blocks (tid, min_time, max_time, first_seq, last_seq, entries) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
      storeTerminal_(db_,
                     "UPDATE terminals SET last_seq = ?2, last_arrival = ?3, pos_seq = ?4, pos_time = ?5, "
                     "pos_arrival = ?6, pos_event = ?7, pos_event_value = ?8, pos_data_frame = ?9, "
                     "valid = ?10, lat = ?11, lon = ?12, altitude = ?13, speed = ?14, course = ?15, "
                     "satellites = ?16 WHERE tid = ?1") {
  // One transaction covers the reads below and the insert of a new identity; IndexTail runs only
  // after it commits.
  sqlite::Transaction tx(db_);
  // Prepares its statement on each call and returns 0 when the key is absent, as on a new file for
  // next_seq and blocks_seq.
  auto meta = [&](const char* key) -> std::int64_t {
    sqlite::Statement get(db_, "SELECT value FROM log_meta WHERE key = ?1");
    auto q = get.Bind();
    q.Text(1, key);
    return q.Step() ? q.ColumnInt(0) : 0;
  };
  {
    sqlite::Statement get(db_, "SELECT value FROM log_meta WHERE key = 'id'");
    auto q = get.Bind();
    if (q.Step()) logId_ = std::string(q.ColumnBytes(0));
  }
  if (logId_.empty()) {
    logId_ = NewLogId();
    storeMeta_.Bind().Text(1, "id").Text(2, logId_).Run();
  }
  {
    // Pruning may have removed every record: the stored next number still counts.
    sqlite::Statement get(db_, "SELECT coalesce(max(seq), 0) FROM records");
    auto q = get.Bind();
    const std::int64_t last = q.Step() ? q.ColumnInt(0) : 0;
    // The larger of the highest stored seq and next_seq - 1, clamped at 0: with every record
    // pruned and next_seq 501 it gives 500, so numbering resumes at 501 instead of 1; a new file
    // gives max(0, 0, -1) = 0.
    lastSeq_ = static_cast<std::uint64_t>(std::max<std::int64_t>({0, last, meta("next_seq") - 1}));
  }
  // 0 when no block flush was ever stored, so IndexTail then reads every record.
  blocksSeq_ = static_cast<std::uint64_t>(std::max<std::int64_t>(0, meta("blocks_seq")));
  {
    sqlite::Statement get(db_, "SELECT seq FROM records ORDER BY seq LIMIT 1");
    auto q = get.Bind();
    // An empty table makes the oldest lastSeq_ + 1, which is 501 in the example above.
    live_->SetOldest(q.Step() ? static_cast<std::uint64_t>(q.ColumnInt(0)) : lastSeq_ + 1);
  }
  {
    sqlite::Statement get(db_,
                          "SELECT tid, name, last_seq, last_arrival, pos_seq, pos_time, pos_arrival, pos_event, "
                          "pos_event_value, pos_data_frame, valid, lat, lon, altitude, speed, course, satellites "
                          "FROM terminals");
    auto q = get.Bind();
    while (q.Step()) {
      LiveTerminals::Terminal t;
      t.tid = q.ColumnInt(0);
      t.name = std::string(q.ColumnBytes(1));
      t.lastSeq = static_cast<std::uint64_t>(q.ColumnInt(2));
      t.lastArrival = q.ColumnInt(3);
      // pos_seq is NULL until a flush stored a position for the terminal, and then position stays
      // empty; columns 5 to 16 are in ReadColumns' order.
      if (!q.IsNull(4)) {
        RecordRow& p = t.position.emplace();
        p.terminal = t.name;
        p.seq = static_cast<std::uint64_t>(q.ColumnInt(4));
        ReadColumns(q, 5, p);
      }
      // tids_ holds only rows already in the file; Commit adds new ones once they are committed.
      tids_[t.name] = t.tid;
      live_->Load(std::move(t));
    }
  }
  tx.Commit();
  IndexTail();
}

void LogWriter::IndexTail() {
  // The reverse of tids_, built once, names each record's terminal from its tid.
  std::unordered_map<std::int64_t, std::string> names;
  for (const auto& [name, tid] : tids_) names[tid] = name;
  sqlite::Statement tail(db_,
                         "SELECT seq, tid, record_time, arrival, event, event_value, data_frame, valid, lat, lon, "
                         "altitude, speed, course, satellites, image FROM records WHERE seq > ?1 ORDER BY seq "
                         "LIMIT ?2");
  // Runs of consecutive records, as Committed takes them.
  LogBatch run;
  std::vector<std::int64_t> tids;
  std::uint64_t first = 0;
  const auto flush = [&] {
    if (!run.Empty()) live_->Committed(run, run.Entries(), first, tids);
    run.Clear();
    tids.clear();
  };
  // Reads chunks of TailChunk records after `after`, which moves to the last seq read; the loop
  // ends at the first empty chunk. Each chunk ends with a flush, so a run never spans two chunks.
  for (std::uint64_t after = blocksSeq_;;) {
    std::size_t read = 0;
    {
      auto q = tail.Bind();
      q.Int(1, static_cast<std::int64_t>(after)).Int(2, TailChunk);
      while (q.Step()) {
        ++read;
        after = static_cast<std::uint64_t>(q.ColumnInt(0));
        const auto name = names.find(q.ColumnInt(1));
        // A record of a terminal without a row, or after a gap, starts a new run;
        // one without a terminal cannot be indexed at all.
        if (name == names.end() || (!run.Empty() && after != first + run.Size())) flush();
        if (name == names.end()) continue;
        if (run.Empty()) first = after;
        // names is keyed by tid, so name->first is the tid; tids gets one per entry, in entry
        // order, like groupTids_ in Commit.
        tids.push_back(name->first);
        RecordColumns c;
        c.terminal = name->second;
        // Columns 2 to 13 are the record's fields; column 14 is its stored image.
        ReadColumns(q, 2, c);
        run.Add(std::move(c), q.ColumnBytes(14));
      }
    }
    flush();
    if (read == 0) break;
  }
}

std::map<std::string, std::uint64_t> LogWriter::LoadCursors() {
  std::map<std::string, std::uint64_t> cursors;
  sqlite::Statement get(db_, "SELECT name, seq FROM cursors");
  auto q = get.Bind();
  while (q.Step()) cursors[std::string(q.ColumnBytes(0))] = static_cast<std::uint64_t>(q.ColumnInt(1));
  return cursors;
}

std::int64_t LogWriter::TidOf(const std::string& name, std::unordered_map<std::string, std::int64_t>& added) {
  if (const auto known = tids_.find(name); known != tids_.end()) return known->second;
  if (!added.empty())
    if (const auto staged = added.find(name); staged != added.end()) return staged->second;
  // The insert runs inside Commit's transaction and last_insert_rowid gives its tid. If that
  // commit fails, `added` is discarded and tids_ is untouched, so a retry inserts the row again.
  insertTerminal_.Bind().Text(1, name).Run();
  const std::int64_t tid = sqlite3_last_insert_rowid(db_.Handle());
  added.emplace(name, tid);
  return tid;
}

void LogWriter::Commit(const LogBatch& batch, std::span<const LogEntry> entries,
                       std::span<const LogHub::CursorChange> changes) {
  std::unordered_map<std::string, std::int64_t> added;
  // Refilled on every call with one tid per entry, in entry order.
  groupTids_.clear();
  sqlite::Transaction tx(db_);
  std::uint64_t seq = lastSeq_;
  const std::string* lastName = nullptr;
  std::int64_t tid = 0;
  for (const LogEntry& e : entries) {
    const RecordColumns& c = e.columns;
    // Consecutive entries of one terminal reuse the last tid without a map lookup.
    if (!lastName || *lastName != c.terminal) {
      tid = TidOf(c.terminal, added);
      lastName = &c.terminal;
    }
    groupTids_.push_back(tid);
    auto q = insertRecord_.Bind();
    // Numbers continue from lastSeq_: with lastSeq_ 500 and three entries they are 501, 502 and
    // 503.
    q.Int(1, static_cast<std::int64_t>(++seq)).Int(2, tid).Int(3, c.recordTime).Int(4, c.arrival);
    q.Int(5, c.event).Int(6, c.eventValue).Int(7, c.dataFrame).Int(8, c.valid);
    q.Real(9, c.lat).Real(10, c.lon).Int(11, c.altitude).Int(12, c.speed).Int(13, c.course).Int(14, c.satellites);
    q.Blob(15, batch.Image(e));
    q.Run();
  }
  for (const LogHub::CursorChange& c : changes) {
    if (c.removed) deleteCursor_.Bind().Text(1, c.name).Run();
    else storeCursor_.Bind().Text(1, c.name).Int(2, static_cast<std::int64_t>(c.position)).Run();
  }
  // Only a group with records moves next_seq; a commit of cursor moves alone leaves it as it was.
  if (seq != lastSeq_) storeMeta_.Bind().Text(1, "next_seq").Int(2, static_cast<std::int64_t>(seq + 1)).Run();
  tx.Commit();

  // Members change only after tx.Commit returns, so a throw above leaves lastSeq_ and tids_ as
  // they were. In the example, first is 501 and lastSeq_ becomes 503.
  const std::uint64_t first = lastSeq_ + 1;
  lastSeq_ = seq;
  tids_.insert(added.begin(), added.end());
  live_->Committed(batch, entries, first, groupTids_);
}

void LogWriter::FlushBlocks() {
  // No transaction when no terminal has pending records and blocks_seq already equals lastSeq_.
  if (live_->PendingCount() == 0 && blocksSeq_ == lastSeq_) return;
  sqlite::Transaction tx(db_);
  live_->ForEachPending([&](const LiveTerminals::Terminal& t) {
    const TerminalBlockBuilder& block = t.pending;
    auto b = insertBlock_.Bind();
    b.Int(1, t.tid).Int(2, block.MinTime()).Int(3, block.MaxTime());
    b.Int(4, static_cast<std::int64_t>(block.FirstSeq())).Int(5, static_cast<std::int64_t>(block.LastSeq()));
    b.Blob(6, block.Bytes());
    b.Run();
    auto q = storeTerminal_.Bind();
    q.Int(1, t.tid).Int(2, static_cast<std::int64_t>(t.lastSeq)).Int(3, t.lastArrival);
    // The position columns are bound only when the terminal has a position.
    if (const auto& p = t.position) {
      q.Int(4, static_cast<std::int64_t>(p->seq)).Int(5, p->recordTime).Int(6, p->arrival);
      q.Int(7, p->event).Int(8, p->eventValue).Int(9, p->dataFrame).Int(10, p->valid);
      q.Real(11, p->lat).Real(12, p->lon).Int(13, p->altitude).Int(14, p->speed).Int(15, p->course);
      q.Int(16, p->satellites);
    }
    q.Run();
  });
  // Marks everything up to lastSeq_ as covered by blocks, so the next open gathers only later
  // records.
  storeMeta_.Bind().Text(1, "blocks_seq").Int(2, static_cast<std::int64_t>(lastSeq_)).Run();
  tx.Commit();
  // Set only after the commit, so after a throw the pending blocks stay for the next flush.
  blocksSeq_ = lastSeq_;
  live_->Flushed();
}

void LogWriter::Pruned(std::uint64_t bound, std::span<const std::int64_t> tids) {
  // Drops every name whose tid is among the deleted terminals; the first record after `bound`
  // becomes the oldest.
  std::erase_if(tids_, [&](const auto& entry) { return std::find(tids.begin(), tids.end(), entry.second) != tids.end(); });
  live_->Forget(tids);
  live_->SetOldest(bound + 1);
}

}  // namespace telvaro
