#include "recordlog/HistoryQueries.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <queue>

#include <fmt/format.h>

#include "recordlog/LogSchema.h"
#include "records/RecordImageCodec.h"

namespace telvaro {

HistoryQuery NextPage(const HistoryQuery& query, const HistoryPage& page) {
  HistoryQuery next = query;
  if (!page.rows.empty()) {
    next.from = page.rows.back().recordTime;
    next.after = page.rows.back().seq;
  }
  return next;
}

HistoryQueries::HistoryQueries(const std::string& path, std::shared_ptr<const LiveTerminals> live, LogLine log)
    : live_(std::move(live)),
      log_(std::move(log)),
      db_(OpenLogForReading(path)),
      // The index (tid, max_time, min_time) lists these without reading the blocks.
      blockList_(db_, "SELECT block, min_time FROM terminal_blocks WHERE tid = ?1 AND max_time >= ?2 "
                      "AND min_time < ?3 ORDER BY min_time, block"),
      block_(db_, "SELECT entries FROM terminal_blocks WHERE block = ?1"),
      bySeq_(db_, "SELECT arrival, data_frame, image FROM records WHERE seq = ?1") {}

void HistoryQueries::Gather(const HistoryQuery& query, std::int64_t tid, std::size_t need,
                            std::deque<std::string>& blocks, std::vector<BlockRecord>& records) {
  const std::uint64_t oldest = live_->Oldest();
  const auto wanted = [&](const BlockRecord& r) {
    return r.time >= query.from && r.time < query.to && r.seq >= oldest &&
           !(r.time == query.from && r.seq <= query.after);
  };
  // Memory first, before the snapshot begins: a record that a flush stores meanwhile
  // is then found in both, never in neither. Its block takes its place by its first time.
  std::vector<BlockRecord> inMemory;
  blocks.push_back(live_->PendingBlock(tid, query.from, query.to));
  if (!DecodeTerminalBlock(blocks.back(), inMemory)) inMemory.clear();  // built here: never damaged
  struct Candidate {
    UnixMs minTime;
    std::int64_t block;  ///< 0: the one in memory
  };
  std::vector<Candidate> candidates;
  if (!inMemory.empty())
    candidates.push_back(
        {std::min_element(inMemory.begin(), inMemory.end(), [](auto& a, auto& b) { return a.time < b.time; })->time, 0});
  {
    auto q = blockList_.Bind();
    q.Int(1, tid).Int(2, query.from).Int(3, query.to);
    while (q.Step()) candidates.push_back({q.ColumnInt(1), q.ColumnInt(0)});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.minTime < b.minTime; });

  // Blocks in the order of their first record time: once `need` records lie before the
  // next block's first time, no block left can come before them.
  const auto order = [](const BlockRecord& a, const BlockRecord& b) { return std::pair(a.time, a.seq) < std::pair(b.time, b.seq); };
  std::priority_queue<UnixMs, std::vector<UnixMs>, std::greater<>> pending;  // times not yet known to come first
  std::size_t known = 0;
  std::vector<BlockRecord> unread;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // The block in memory sorts among the stored ones by its first time: its records
    // are kept apart until its turn, not overwritten by a stored block read before it.
    if (candidates[i].block == 0) {
      unread.swap(inMemory);
    } else {
      unread.clear();
      auto q = block_.Bind();
      q.Int(1, candidates[i].block);
      if (!q.Step()) continue;
      blocks.emplace_back(q.ColumnBytes(0));
      if (!DecodeTerminalBlock(blocks.back(), unread)) {
        if (log_) log_(fmt::format("Record log: block {} cannot be read and is left out", candidates[i].block));
        continue;
      }
    }
    for (const BlockRecord& r : unread)
      if (wanted(r)) {
        records.push_back(r);
        pending.push(r.time);
      }
    const UnixMs next = i + 1 < candidates.size() ? candidates[i + 1].minTime : MaxUnixMs + 1;
    while (!pending.empty() && pending.top() < next) {
      pending.pop();
      ++known;
    }
    if (known < need) continue;
    // A record flushed while this question began is in two blocks: count it once.
    std::sort(records.begin(), records.end(), order);
    records.erase(std::unique(records.begin(), records.end(), [](auto& a, auto& b) { return a.seq == b.seq; }),
                  records.end());
    known = static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](auto& r) { return r.time < next; }));
    if (known >= need) return;
  }
  std::sort(records.begin(), records.end(), order);
  records.erase(std::unique(records.begin(), records.end(), [](auto& a, auto& b) { return a.seq == b.seq; }),
                records.end());
}

std::optional<RecordRow> HistoryQueries::RowBySeq(std::uint64_t seq) {
  auto q = bySeq_.Bind();
  q.Int(1, static_cast<std::int64_t>(seq));
  if (!q.Step()) return std::nullopt;  // pruned
  WireRecord rec;
  if (!UnpackRecordImage(q.ColumnBytes(2), rec)) {
    if (log_) log_(fmt::format("Record log: record {} cannot be read and is left out", seq));
    return std::nullopt;
  }
  return RowOf(seq, rec, q.ColumnInt(1) != 0, q.ColumnInt(0));
}

HistoryPage HistoryQueries::Records(const HistoryQuery& query) {
  std::lock_guard lock(mutex_);
  HistoryPage page;
  const auto tid = live_->Tid(query.terminal);
  if (!tid || query.from >= query.to) return page;
  const std::size_t limit = std::clamp<std::size_t>(query.limit, 1, MaxLimit);
  std::deque<std::string> blocks;
  std::vector<BlockRecord> records;
  {
    const ReadSnapshot snapshot(db_);
    Gather(query, *tid, limit + 1, blocks, records);
  }
  page.rows.reserve(std::min(limit, records.size()));
  WireRecord rec;
  for (const BlockRecord& r : records) {
    if (page.rows.size() == limit) {
      page.more = true;
      break;
    }
    if (!UnpackRecordImage(r.image, rec)) {
      if (log_) log_(fmt::format("Record log: record {} cannot be read and is left out", r.seq));
      continue;
    }
    page.rows.push_back(RowOf(r.seq, rec, r.dataFrame, r.arrival));
  }
  return page;
}

LastRecords HistoryQueries::Last(std::string_view terminal) {
  std::lock_guard lock(mutex_);
  LastRecords last;
  const auto known = live_->LastOf(terminal);
  if (!known) return last;
  const ReadSnapshot snapshot(db_);
  last.record = RowBySeq(known->lastSeq);
  if (known->position) {
    // The whole record when the log still holds it: with its text and I/O elements.
    last.position = RowBySeq(known->position->seq);
    if (!last.position) last.position = known->position;
  }
  return last;
}

}  // namespace telvaro
