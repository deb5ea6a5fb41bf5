#pragma once
// The files terminals send, written to disk: each write opens the file, writes and
// closes it again, so that no descriptor stays open between a terminal's blocks.
// Bounds on one file and on all of them keep whoever reaches the terminal port from
// filling the disk.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/OperatorLog.h"
#include "protocol/DownloadFiles.h"

namespace telvaro {

/// The bounds on the files from terminals.
struct FileLimits {
  std::uint64_t maxFileBytes = 64ull << 20;     ///< one file, the RTK file included
  std::uint64_t maxTotalBytes = 1024ull << 20;  ///< all of them, in the disk blocks they take
};

class DiskFileSink final : public FileSink {
 public:
  /// Files take at least this on disk, so that empty files count too.
  static constexpr std::uint64_t DiskBlock = 4096;
  /// The least time between two refusal lines, and between two looks at the directory
  /// for room that others made.
  static constexpr std::chrono::seconds Quiet{10};

  /// Within the default bounds, counting the files as it meets them; logs nothing.
  DiskFileSink() = default;
  /// Counts from the start the files in `downloadDir` (which ends with "/") that the
  /// server names; tells `log` of refusals, one line per Quiet at most.
  DiskFileSink(std::string downloadDir, FileLimits limits, OperatorLog* log);

  /// Refuses a file whose size, given or written, passes the file bound, and a write
  /// that would make the files pass the total bound. A refused write to a file still
  /// being received removes what it had.
  std::uint64_t WriteAt(const std::string& path, std::uint64_t offset, Bytes data, std::uint64_t fileSize) override;
  /// Refuses a line that would make the file pass a bound.
  void AppendLine(const std::string& path, std::string_view line) override;

  /// The bytes the files take as counted: their sizes, or the sizes given for files
  /// still being received, in whole disk blocks.
  std::uint64_t TotalBytes() const;

 private:
  using Clock = std::chrono::steady_clock;

  struct File {
    std::uint64_t size = 0;  ///< on disk, or as given for a file still being received
    bool partial = false;    ///< being received: the last write ended before the size given
  };

  /// The file as counted; a file not met before is counted as it is on disk. Null
  /// when it is neither. Call under mutex_.
  File* Find(const std::string& path);
  /// Counts `path` at `size` bytes, or refuses when the files would pass the total
  /// bound. Call under mutex_.
  File& Grow(const std::string& path, std::uint64_t size);
  /// Logs and throws the refusal; a file still being received goes. Call under mutex_.
  [[noreturn]] void Refuse(const std::string& path, std::string reason);
  /// Counts the files again as they are on disk, keeping the sizes given for files
  /// still being received. Call under mutex_.
  void Rescan();
  static std::uint64_t Footprint(std::uint64_t size) noexcept;

  std::string dir_;  ///< "": none to look at
  FileLimits limits_;
  OperatorLog* log_ = nullptr;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, File> files_;
  std::uint64_t total_ = 0;  ///< the footprints of files_
  Clock::time_point nextRescan_{};
  Clock::time_point nextLine_{};
  std::uint64_t unlogged_ = 0;  ///< refusals since the last line
};

}  // namespace telvaro
