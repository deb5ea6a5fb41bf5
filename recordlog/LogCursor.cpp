/*
 * Reads committed records for one named forwarder over its own reading connection, while the
 * shared hub holds the cursor's position and the last committed number; Read fetches one ordered
 * page after a sequence number, and Advance hands the delivered end back to the hub.
 */
#include "recordlog/LogCursor.h"

#include <fmt/format.h>

#include "recordlog/LogSchema.h"
#include "records/RecordImageCodec.h"

namespace telvaro {

LogCursor::LogCursor(const std::string& path, std::shared_ptr<LogHub> hub, std::string name, LogLine log)
    : hub_(std::move(hub)),
      name_(std::move(name)),
      log_(std::move(log)),
      db_(OpenLogForReading(path)),
      read_(db_, "SELECT seq, data_frame, image FROM records WHERE seq > ?1 ORDER BY seq LIMIT ?2") {}

std::uint64_t LogCursor::Lag() const {
  const std::uint64_t last = hub_->LastCommitted(), at = Position();
  // Clamped at zero, so a position at or past the last commit reads as no lag instead of wrapping
  // around.
  return last > at ? last - at : 0;
}

void LogCursor::Read(std::uint64_t after, std::size_t max, std::vector<LoggedRecord>& out) {
  out.clear();
  auto q = read_.Bind();
  q.Int(1, static_cast<std::int64_t>(after)).Int(2, static_cast<std::int64_t>(max));
  while (q.Step()) {
    LoggedRecord& r = out.emplace_back();
    r.seq = static_cast<std::uint64_t>(q.ColumnInt(0));
    r.record.dataFrame = q.ColumnInt(1) != 0;
    if (!UnpackRecordImage(q.ColumnBytes(2), r.record.Rec)) {
      if (log_) log_(fmt::format("Record log: record {} cannot be read and is skipped", r.seq));
      // The entry was added first so its seq could go into the log line; dropping it means a page
      // may hold fewer than `max` records even when more follow.
      out.pop_back();
    }
  }
}

void LogCursor::Advance(std::uint64_t seq) { hub_->Advance(name_, seq); }

}  // namespace telvaro
