#include "recordlog/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace telvaro {

FileLock::FileLock(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
  // flock, not fcntl: closing another descriptor of the file does not release it.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd_);
    throw std::runtime_error(err == EWOULDBLOCK ? path + " is locked by another process"
                                                : path + ": " + std::strerror(err));
  }
}

FileLock::~FileLock() { ::close(fd_); }

}  // namespace telvaro
