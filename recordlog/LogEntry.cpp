/*
 * Appends each record's packed image to one shared string and keeps only its offset and size in
 * the entry, so Image slices the bytes back out; Append moves or rebases entries when merging, and
 * DropFront removes entries without compacting the buffer.
 */
#include "recordlog/LogEntry.h"

namespace telvaro {

std::size_t LogBatch::Add(RecordColumns columns, std::string_view packed) {
  LogEntry& e = entries_.emplace_back();
  e.columns = std::move(columns);
  e.imageOffset = images_.size();
  e.imageSize = packed.size();
  images_.append(packed);
  return e.Bytes();
}

void LogBatch::Append(LogBatch& other) {
  if (entries_.empty()) {
    // Keep this batch's buffers: they are the ones to reuse.
    entries_.swap(other.entries_);
    images_.swap(other.images_);
  } else {
    const std::size_t base = images_.size();
    for (LogEntry& e : other.entries_) {
      // Offsets were relative to `other`'s buffer, which goes after ours: an image at 0 there
      // starts at `base`, say 120, here.
      e.imageOffset += base;
      entries_.push_back(std::move(e));
    }
    images_.append(other.images_);
  }
  other.Clear();
}

void LogBatch::DropFront(std::size_t n) {
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(n));
  if (entries_.empty()) images_.clear();
}

void LogBatch::Clear() noexcept {
  entries_.clear();
  images_.clear();
}

void LogBatch::Swap(LogBatch& other) noexcept {
  entries_.swap(other.entries_);
  images_.swap(other.images_);
}

}  // namespace telvaro
