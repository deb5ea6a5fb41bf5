#pragma once
// An exclusive lock on a file beside another, held for the lifetime of the object, so
// that two processes never write the same log.

#include <string>

namespace telvaro {

class FileLock {
 public:
  /// Creates `path` when missing and locks it; throws std::runtime_error when another
  /// process holds the lock or the file cannot be opened.
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace telvaro
