/*
 * Counts the disk footprint of each file from terminals under mutex_ before writing it, and
 * refuses writes that would pass the per-file or total bound. The disk write itself runs outside
 * the lock through FileHandle, which opens, writes fully and closes on each call. Find brings a
 * file already on disk into the count, Grow adds the extra footprint, and Refuse logs, removes a
 * partial file and throws. Rescan, run at construction and at most once per Quiet when the total
 * bound is reached, rebuilds the count from the disk.
 */
#include "files/DiskFileSink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

namespace telvaro {
namespace {

[[noreturn]] void ThrowErrno(const char* what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path);
}

/// An open file descriptor, closed with its owner.
class FileHandle {
 public:
  FileHandle(const std::string& path, int flags) : path_(path) {
    // No O_TRUNC, so existing content stays.
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd_ < 0) ThrowErrno("cannot open", path);
  }
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Short writes loop and EINTR retries. Positioned writes use pwrite at the offset; the others
  // write at the descriptor's position, which is the end with O_APPEND.
  void WriteAll(Bytes data, std::uint64_t offset, bool positioned) {
    while (!data.empty()) {
      const ssize_t n = positioned ? ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset))
                                   : ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        ThrowErrno("cannot write", path_);
      }
      data = data.subspan(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
  }

  /// Closes now, so that an error of the close is reported.
  void Close() {
    // fd_ is cleared before the close, so the destructor never closes the descriptor a second
    // time, even when this close fails.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) ThrowErrno("cannot close", path_);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

/// The size of the regular file `path`, or none.
std::optional<std::uint64_t> SizeOnDisk(const std::string& path) {
  struct stat st {};
  // A missing path and a non-regular file both give none.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

DiskFileSink::DiskFileSink(std::string downloadDir, FileLimits limits, OperatorLog* log)
    : dir_(std::move(downloadDir)), limits_(limits), log_(log) {
  std::lock_guard lock(mutex_);
  Rescan();
}

std::uint64_t DiskFileSink::WriteAt(const std::string& path, std::uint64_t offset, Bytes data,
                                    std::uint64_t fileSize) {
  // An empty write only creates the file, wherever its offset points.
  const std::uint64_t end = data.empty() ? 0 : offset + data.size();
  {
    std::lock_guard lock(mutex_);
    if (std::max(fileSize, end) > limits_.maxFileBytes)
      Refuse(path, std::to_string(std::max(fileSize, end)) + " bytes, more than [FILES] MaxFileMB allows (" +
                       std::to_string(limits_.maxFileBytes) + " bytes)");
    const File* known = Find(path);
    File& f = Grow(path, std::max({known ? known->size : 0, fileSize, end}));
    if (!data.empty()) f.partial = end < fileSize;
  }
  FileHandle f(path, O_WRONLY | O_CREAT);
  f.WriteAll(data, offset, true);
  f.Close();
  // The offset just past the data, where the next block goes.
  return offset + data.size();
}

void DiskFileSink::AppendLine(const std::string& path, std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  {
    std::lock_guard lock(mutex_);
    const File* known = Find(path);
    // The newline is counted with the line.
    const std::uint64_t size = (known ? known->size : 0) + text.size();
    if (size > limits_.maxFileBytes)
      Refuse(path, "a line more would make it larger than [FILES] MaxFileMB allows (" +
                       std::to_string(limits_.maxFileBytes) + " bytes)");
    Grow(path, size);
  }
  FileHandle f(path, O_WRONLY | O_CREAT | O_APPEND);
  f.WriteAll(AsBytes(text), 0, false);
  f.Close();
}

std::uint64_t DiskFileSink::TotalBytes() const {
  std::lock_guard lock(mutex_);
  return total_;
}

DiskFileSink::File* DiskFileSink::Find(const std::string& path) {
  // A file first met on disk adds its footprint here. One that is neither known nor on disk stays
  // uncounted and returns null.
  if (const auto it = files_.find(path); it != files_.end()) return &it->second;
  const auto size = SizeOnDisk(path);
  if (!size) return nullptr;
  total_ += Footprint(*size);
  return &files_.emplace(path, File{*size, false}).first->second;
}

DiskFileSink::File& DiskFileSink::Grow(const std::string& path, std::uint64_t size) {
  // Footprints only grow with the size: what counting `size` adds to the total.
  const auto growth = [&] {
    const auto it = files_.find(path);
    if (it == files_.end()) return Footprint(size);
    return Footprint(std::max(size, it->second.size)) - Footprint(it->second.size);
  };
  if (total_ + growth() > limits_.maxTotalBytes && Clock::now() >= nextRescan_) {
    // Files may have gone since they were counted: look at the disk, now and then.
    Rescan();
    nextRescan_ = Clock::now() + Quiet;
  }
  // growth is worked out again because Rescan may have changed files_ and total_.
  if (total_ + growth() > limits_.maxTotalBytes)
    Refuse(path, "the files from terminals would take more than [FILES] MaxTotalMB allows (" +
                     std::to_string(limits_.maxTotalBytes) + " bytes)");
  total_ += growth();
  File& f = files_[path];
  // A counted size never shrinks.
  f.size = std::max(f.size, size);
  return f;
}

void DiskFileSink::Refuse(const std::string& path, std::string reason) {
  // Only a partial file is removed and uncounted. min keeps total_ from wrapping below zero.
  if (const auto it = files_.find(path); it != files_.end() && it->second.partial) {
    std::error_code ec;
    if (std::filesystem::remove(path, ec)) reason += "; the part received was removed";
    total_ -= std::min(total_, Footprint(it->second.size));
    files_.erase(it);
  }
  ++unlogged_;
  if (log_ && Clock::now() >= nextLine_) {
    std::string line = "Refused file " + path + ": " + reason;
    // Example: after a line, three refusals within Quiet write nothing; a fourth after Quiet logs
    // "(3 more refused …)".
    if (unlogged_ > 1) line += " (" + std::to_string(unlogged_ - 1) + " more refused since the last such line)";
    log_->Append(std::move(line));
    unlogged_ = 0;
    nextLine_ = Clock::now() + Quiet;
  }
  throw FileRefused(reason);
}

void DiskFileSink::Rescan() {
  std::unordered_map<std::string, File> found;
  // Known files still on disk are kept. A partial file keeps the larger of its disk size and the
  // size given; files that have gone drop out.
  for (const auto& [path, f] : files_) {
    const auto size = SizeOnDisk(path);
    if (size) found[path] = {f.partial ? std::max(*size, f.size) : *size, f.partial};
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // A directory error ends the scan quietly with what was found so far.
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!IsDownloadFileName(name)) continue;
      // Concatenation relies on dir_ ending with "/".
      const std::string path = dir_ + name;
      if (found.contains(path)) continue;
      if (const auto size = SizeOnDisk(path)) found[path] = {*size, false};
    }
  }
  files_ = std::move(found);
  total_ = 0;
  for (const auto& [path, f] : files_) total_ += Footprint(f.size);
}

std::uint64_t DiskFileSink::Footprint(std::uint64_t size) noexcept {
  // Rounds up to whole blocks, at least one: 0 gives 4096 and 4097 gives 8192.
  return std::max(DiskBlock, (size + DiskBlock - 1) / DiskBlock * DiskBlock);
}

}  // namespace telvaro
