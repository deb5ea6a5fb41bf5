#pragma once
// Questions about the past, answered from the record log: a terminal's records in a
// time window (from its blocks, which keep them together), its last record and last
// position, and the last position of every terminal heard from since a time (from
// memory). Rows come out as RecordRow; the answer formats are the core's
// (records/History*.h). Nothing here knows of HTTP.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recordlog/LiveTerminals.h"
#include "recordlog/TerminalBlock.h"
#include "records/RecordRow.h"
#include "sql/Sqlite.h"

namespace telvaro {

/// A terminal's records whose record time is in [from, to), by record time, then by
/// arrival.
struct HistoryQuery {
  std::string terminal;      ///< the ID as the terminal sends it
  UnixMs from = 0;
  UnixMs to = 0;
  std::size_t limit = 10000;  ///< rows at most, 1 to HistoryQueries::MaxLimit
  /// Continues a page: of the records at exactly `from`, only those after sequence
  /// number `after` (0: all).
  std::uint64_t after = 0;
};

struct HistoryPage {
  std::vector<RecordRow> rows;
  bool more = false;  ///< the window holds more records: NextPage asks for them
};

/// The query for the page after `page` (which had `more`): from its last row on.
HistoryQuery NextPage(const HistoryQuery& query, const HistoryPage& page);

/// A terminal's last valid position and last record of any kind.
struct LastRecords {
  std::optional<RecordRow> position;
  std::optional<RecordRow> record;
};

/// One reading connection and the log's terminals in memory; its calls take turns
/// (open one per thread for parallel questions); made by RecordLog::OpenQueries. Every
/// call throws std::runtime_error when the file cannot be read.
class HistoryQueries {
 public:
  static constexpr std::size_t MaxLimit = 100000;  ///< rows of one page: about 100 MB of JSON at most
  using LogLine = std::function<void(std::string)>;

  /// Opens a reading connection to the log at `path`, whose terminals are `live`;
  /// throws std::runtime_error.
  HistoryQueries(const std::string& path, std::shared_ptr<const LiveTerminals> live, LogLine log);

  /// One page of the terminal's records; an unknown terminal has none.
  HistoryPage Records(const HistoryQuery& query);
  /// Nothing of either for an unknown terminal. The position may outlive its record
  /// (pruned): it then has no text and no I/O elements.
  LastRecords Last(std::string_view terminal);
  /// The last valid position of each terminal heard from (any record) since `since`,
  /// by terminal ID; terminals that never sent a valid position are left out. Rows
  /// have no text and no I/O elements.
  std::vector<RecordRow> PositionsSince(UnixMs since) const { return live_->PositionsSince(since); }

 private:
  /// Reads into `blocks` the blocks of terminal `tid` (stored and in memory) that may
  /// hold records the query asks for, until the first `need` of them are known, and
  /// those records into `records`, by record time and then sequence number, each once,
  /// pruned ones left out. Records past the first `need` may be missing.
  void Gather(const HistoryQuery& query, std::int64_t tid, std::size_t need, std::deque<std::string>& blocks,
              std::vector<BlockRecord>& records);
  /// The row of the record `seq`, when the log still holds it and it can be read.
  std::optional<RecordRow> RowBySeq(std::uint64_t seq);

  std::mutex mutex_;
  std::shared_ptr<const LiveTerminals> live_;
  LogLine log_;
  sqlite::Database db_;
  sqlite::Statement blockList_;
  sqlite::Statement block_;
  sqlite::Statement bySeq_;
};

}  // namespace telvaro
