/*
 * Runs one pruning step on the writer's connection: Run tries ByAge and, only when that removes
 * nothing and the used size passes the cap, BySize; each works out an upper sequence number and
 * hands it to Remove. Remove deletes the records, deletes or trims the oldest terminal blocks and
 * drops stale terminals in one transaction, then tells the writer through Pruned.
 */
#include "recordlog/LogPruner.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "recordlog/TerminalBlock.h"

namespace telvaro {
namespace {

constexpr UnixMs MsPerDay = 86400000;

}  // namespace

LogPruner::LogPruner(LogWriter& writer, std::shared_ptr<const LiveTerminals> live, Limits limits)
    : writer_(writer),
      live_(std::move(live)),
      limits_(limits),
      oldest_(writer.Db(), "SELECT seq FROM records ORDER BY seq LIMIT 1"),
      firstArrivals_(writer.Db(), "SELECT seq, arrival FROM records ORDER BY seq LIMIT ?1"),
      nthSeq_(writer.Db(), "SELECT seq FROM records ORDER BY seq LIMIT 1 OFFSET ?1"),
      countAfter_(writer.Db(), "SELECT count(*) FROM records WHERE seq > ?1 AND seq <= ?2"),
      deleteRecords_(writer.Db(), "DELETE FROM records WHERE seq <= ?1"),
      firstBlocks_(writer.Db(), "SELECT block, first_seq, last_seq FROM terminal_blocks ORDER BY block LIMIT ?1"),
      readBlock_(writer.Db(), "SELECT entries FROM terminal_blocks WHERE block = ?1"),
      rewriteBlock_(writer.Db(), "UPDATE terminal_blocks SET min_time = ?2, max_time = ?3, first_seq = ?4, "
                                 "entries = ?5 WHERE block = ?1"),
      deleteBlock_(writer.Db(), "DELETE FROM terminal_blocks WHERE block = ?1"),
      deleteTerminal_(writer.Db(), "DELETE FROM terminals WHERE tid = ?1"),
      deleteTerminalBlocks_(writer.Db(), "DELETE FROM terminal_blocks WHERE tid = ?1"),
      pageCount_(writer.Db(), "PRAGMA page_count"),
      freeCount_(writer.Db(), "PRAGMA freelist_count"),
      pageSize_(writer.Db(), "PRAGMA page_size") {}

std::uint64_t LogPruner::UsedBytes() {
  auto read = [](sqlite::Statement& s) {
    auto q = s.Bind();
    return q.Step() ? static_cast<std::uint64_t>(q.ColumnInt(0)) : 0;
  };
  const std::uint64_t pages = read(pageCount_), free = read(freeCount_);
  // Free pages are capped at the page count so the subtraction cannot wrap; e.g. 1000 pages, 200
  // free and 4096-byte pages give 3,276,800 bytes.
  return (pages - std::min(free, pages)) * read(pageSize_);
}

LogPruner::Step LogPruner::Run(UnixMs now, std::optional<std::uint64_t> delivered) {
  // Without cursors nobody waits for a record: all of them count as delivered.
  const std::uint64_t passed = delivered.value_or(std::numeric_limits<std::uint64_t>::max());
  Step step = ByAge(now - limits_.keepDays * MsPerDay, passed);
  // Size pruning runs only when the age pass removed nothing, so a step does one removal at most.
  if (step.removed == 0 && limits_.maxSizeBytes > 0 && UsedBytes() > limits_.maxSizeBytes) step = BySize(passed);
  return step;
}

LogPruner::Step LogPruner::ByAge(UnixMs cutoff, std::uint64_t delivered) {
  Step step;
  std::uint64_t bound = 0;
  std::size_t rows = 0;
  {
    auto q = firstArrivals_.Bind();
    q.Int(1, static_cast<std::int64_t>(limits_.batch));
    while (q.Step()) {
      const auto seq = static_cast<std::uint64_t>(q.ColumnInt(0));
      // Arrival grows with the sequence number; a clock set back ends the run early,
      // which only keeps records a little longer.
      if (q.ColumnInt(1) >= cutoff || seq > delivered) break;
      // E.g. seqs 10 to 14 old and delivered, then 15 too new: bound 14, rows 5.
      bound = seq;
      ++rows;
    }
  }
  if (rows == 0) return step;
  Remove(bound, cutoff);
  step.removed = rows;
  // A full batch means more records may qualify; a short one stopped at the cutoff or the slowest
  // cursor.
  step.more = rows == limits_.batch;
  return step;
}

LogPruner::Step LogPruner::BySize(std::uint64_t delivered) {
  Step step;
  std::uint64_t oldest = 0, upper = 0;
  {
    auto q = oldest_.Bind();
    if (!q.Step()) return step;
    oldest = static_cast<std::uint64_t>(q.ColumnInt(0));
  }
  {
    auto q = nthSeq_.Bind();
    q.Int(1, static_cast<std::int64_t>(limits_.batch - 1));
    if (q.Step()) upper = static_cast<std::uint64_t>(q.ColumnInt(0));
  }
  if (upper == 0) upper = writer_.LastSeq();  // fewer records than a batch
  // Delivered records first; only when the oldest record is undelivered does the cap
  // force out records that a forwarder still needs.
  const std::uint64_t bound = oldest <= delivered ? std::min(upper, delivered) : upper;
  const auto count = [&](std::uint64_t after) {
    auto q = countAfter_.Bind();
    q.Int(1, static_cast<std::int64_t>(after)).Int(2, static_cast<std::int64_t>(bound));
    return q.Step() ? static_cast<std::uint64_t>(q.ColumnInt(0)) : 0;
  };
  // Counting from `oldest - 1` takes in every record up to the bound, e.g. oldest 101 and bound
  // 150 with no gaps give 50.
  step.removed = count(oldest - 1);
  // E.g. slowest cursor at 120 and bound 150: records 121 to 150 are counted as undelivered.
  if (bound > delivered) step.undelivered = count(delivered);
  // No terminal is last heard of before the lowest possible time, so size steps forget no
  // terminals.
  Remove(bound, std::numeric_limits<UnixMs>::min());
  // Set regardless of the amount removed; the next Run checks the size again and moves to age-only
  // steps once under the cap.
  step.more = true;
  return step;
}

void LogPruner::Remove(std::uint64_t bound, UnixMs cutoff) {
  // Pruned is told only after Commit, so the writer's memory changes only when the file did.
  sqlite::Transaction tx(writer_.Db());
  deleteRecords_.Bind().Int(1, static_cast<std::int64_t>(bound)).Run();
  // Blocks are stored flush by flush, so those with removed records come first.
  std::vector<std::pair<std::int64_t, bool>> blocks;  // block, whether all of it goes
  {
    auto q = firstBlocks_.Bind();
    q.Int(1, static_cast<std::int64_t>(limits_.batch));
    // E.g. bound 500: a block holding 300 to 480 goes whole, one holding 470 to 620 is trimmed,
    // one starting at 501 is left alone.
    while (q.Step())
      if (static_cast<std::uint64_t>(q.ColumnInt(1)) <= bound)
        blocks.emplace_back(q.ColumnInt(0), static_cast<std::uint64_t>(q.ColumnInt(2)) <= bound);
  }
  for (const auto& [block, whole] : blocks) {
    if (whole) deleteBlock_.Bind().Int(1, block).Run();
    else Trim(block, bound);
  }
  // The same ids go to Pruned below so the in-memory terminals match the deleted rows.
  const std::vector<std::int64_t> stale = live_->Stale(bound, cutoff, limits_.batch);
  for (std::int64_t tid : stale) {
    deleteTerminal_.Bind().Int(1, tid).Run();
    deleteTerminalBlocks_.Bind().Int(1, tid).Run();
  }
  tx.Commit();
  writer_.Pruned(bound, stale);
}

void LogPruner::Trim(std::int64_t block, std::uint64_t bound) {
  std::string bytes;
  {
    auto q = readBlock_.Bind();
    q.Int(1, block);
    if (!q.Step()) return;
    bytes = q.ColumnBytes(0);
  }
  std::vector<BlockRecord> records;
  // Records after the bound keep their order, e.g. bound 500 on a block of 490 to 510 keeps 501 to
  // 510.
  TerminalBlockBuilder kept;
  // A damaged block keeps nothing worth keeping: it goes whole.
  if (DecodeTerminalBlock(bytes, records))
    for (const BlockRecord& r : records)
      if (r.seq > bound) kept.Add(r.time, r.seq, r.arrival, r.dataFrame, r.image);
  if (kept.Empty()) {
    deleteBlock_.Bind().Int(1, block).Run();
    return;
  }
  auto q = rewriteBlock_.Bind();
  // Time range and first seq are recomputed from the kept records; the last seq does not change.
  q.Int(1, block).Int(2, kept.MinTime()).Int(3, kept.MaxTime()).Int(4, static_cast<std::int64_t>(kept.FirstSeq()));
  q.Blob(5, kept.Bytes());
  q.Run();
}

}  // namespace telvaro
