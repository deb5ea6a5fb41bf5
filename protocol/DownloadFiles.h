#pragma once
// Files that terminals send: their names in the download directory, and the interface
// their writes go through.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "protocol/Bytes.h"

namespace telvaro {

/// File type of RTK data, also used by the RTK records.
inline constexpr std::uint8_t FileTypeRTK = 16;

/// The name of a file of type `ftype` (without directory and terminal ID).
std::string_view FileTypeName(std::uint8_t ftype) noexcept;

/// `downloadDir` + `id` + "_" + the type's name. Throws std::invalid_argument when
/// `id` is not a terminal number (digits, optionally after one "-"), so that no name
/// can point outside the download directory.
std::string MakeFileName(std::string_view downloadDir, std::string_view id, std::uint8_t ftype);

/// True for a file name (without its directory) that MakeFileName makes.
bool IsDownloadFileName(std::string_view name) noexcept;

/// A write refused by a bound on the files terminals send; nothing of it was written,
/// and no part of the file it was for is left behind half-written.
class FileRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Where the parsers write the files terminals send. Errors are thrown
/// (std::system_error for those of a file system).
class FileSink {
 public:
  virtual ~FileSink() = default;

  /// Writes `data` at `offset` of the file `path` (creating it, never truncating it),
  /// a part of a file of `fileSize` bytes as its sender gives it, and returns the
  /// position after the write. Throws FileRefused when a bound refuses it.
  virtual std::uint64_t WriteAt(const std::string& path, std::uint64_t offset, Bytes data,
                                std::uint64_t fileSize) = 0;
  /// Appends `line` and a line end to the file `path`, creating it when it is missing.
  /// Throws FileRefused when a bound refuses it.
  virtual void AppendLine(const std::string& path, std::string_view line) = 0;
};

}  // namespace telvaro
