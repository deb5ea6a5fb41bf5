#pragma once
// Records on their way into the log: each one's columns, with the packed images of a
// whole batch in one buffer, so that appending allocates nothing once the buffers
// have grown, and the writer hands its emptied batch back for the next records.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/RecordColumns.h"
#include "records/TerminalRecord.h"

namespace telvaro {

struct LogEntry {
  RecordColumns columns;
  std::size_t imageOffset = 0;  ///< where its packed image starts in the batch's buffer
  std::size_t imageSize = 0;

  /// Memory the entry holds, for the intake's bound.
  std::size_t Bytes() const noexcept { return sizeof(LogEntry) + imageSize; }
};

class LogBatch {
 public:
  /// Adds an entry: the columns of a record and its packed image. Returns the bytes it
  /// holds.
  std::size_t Add(RecordColumns columns, std::string_view packed);
  /// Moves every entry of `other` to the end of this batch; `other` is left empty.
  void Append(LogBatch& other);
  /// Drops the first `n` entries (their images stay in the buffer until Clear).
  void DropFront(std::size_t n);
  /// Empties the batch, keeping its buffers for the next records.
  void Clear() noexcept;
  void Swap(LogBatch& other) noexcept;

  std::span<const LogEntry> Entries() const noexcept { return entries_; }
  std::string_view Image(const LogEntry& e) const noexcept { return {images_.data() + e.imageOffset, e.imageSize}; }
  bool Empty() const noexcept { return entries_.empty(); }
  std::size_t Size() const noexcept { return entries_.size(); }

 private:
  std::vector<LogEntry> entries_;
  std::string images_;
};

}  // namespace telvaro
