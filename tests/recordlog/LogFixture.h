#pragma once
// What the record log's tests share: a log in a fresh directory, its lines, waiting for
// a condition without timing anything, and the records as stored in the file.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "recordlog/LogSchema.h"
#include "recordlog/RecordLog.h"
#include "records/RecordImageCodec.h"
#include "tests/support/SampleRecords.h"
#include "tests/support/TempDir.h"

namespace telvaro::test {

/// The operator log's lines, collected from any thread.
class Lines {
 public:
  RecordLog::LogLine Sink() {
    return [this](std::string line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    };
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  /// How many lines contain `part`.
  std::size_t Count(std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

/// Polls `done` until it holds (true) or a generous limit passes (false): the limit
/// only keeps a broken test from hanging, it measures nothing.
template <class Done>
bool Eventually(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::chrono::steady_clock::time_point Soon() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(30);
}

/// Options for a log in `dir` that commits and prunes often, so tests need not wait,
/// and that keeps the records of past years that the tests make.
inline RecordLogOptions TestOptions(const TempDir& dir) {
  RecordLogOptions o;
  o.path = dir.path() + "/records.db";
  o.keepDays = 36500;
  o.commitInterval = std::chrono::milliseconds(2);
  o.pruneInterval = std::chrono::milliseconds(5);
  return o;
}

/// Every record the file at `path` holds, in sequence order, read apart from the log.
inline std::vector<LoggedRecord> Stored(const std::string& path) {
  sqlite::Database db = OpenLogForReading(path);
  sqlite::Statement all(db, "SELECT seq, data_frame, image FROM records ORDER BY seq");
  std::vector<LoggedRecord> out;
  auto q = all.Bind();
  while (q.Step()) {
    LoggedRecord& r = out.emplace_back();
    r.seq = static_cast<std::uint64_t>(q.ColumnInt(0));
    r.record.dataFrame = q.ColumnInt(1) != 0;
    if (!UnpackRecordImage(q.ColumnBytes(2), r.record.Rec)) throw std::runtime_error("unreadable image");
  }
  return out;
}

/// Record number `k` of a test's stream: positions, answers and dense records in turn,
/// each carrying `k` in EventValue so that a reader can tell them apart.
inline TerminalRecord Numbered(std::uint32_t k) {
  constexpr UnixMs Base = 1704067200000;  // 2024-01-01T00:00:00Z
  TerminalRecord m;
  switch (k % 3) {
    case 0: m = Position("35630704244" + std::to_string(1000 + k % 7), Base + k * 1000, Base + k * 1000 + 700,
                         55 + k % 100 * 0.001, 37 + k % 50 * 0.002); break;
    case 1: m = Answer("356307042441013", Base + k * 1000, "answer " + std::to_string(k)); break;
    default:
      m = Random(k, k % 2 == 0);
      m.Rec.RecTime = LocalDateTimeOf(Base + k * 1000);
      break;
  }
  m.Rec.EventValue = static_cast<std::int32_t>(k);
  return m;
}

}  // namespace telvaro::test
