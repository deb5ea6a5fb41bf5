/*
 * Makes a Unix-domain SOCK_SEQPACKET listening socket at a path and runs an accept coroutine on
 * its own thread, which drives the io_context. The constructor replaces an existing socket file
 * only after a connect probe to it is refused. It then binds, records the new file's device and
 * inode, sets its mode and listens. Start spawns AcceptLoop before starting the thread. Stop stops
 * the context, joins the thread, closes the socket and deletes the file only if it is still the
 * one bound here. Each accepted descriptor goes to the accept handler; a non-transient accept
 * failure goes to the error handler, then a pause.
 */
#include "pipes/PipeListenThread.h"

#include <pthread.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace telvaro {
namespace {

std::string ErrnoText(int err) { return std::system_category().message(err); }

[[noreturn]] void Fail(const std::string& path, const std::string& why) {
  throw EPipeException("Cannot create pipe " + path + ": " + why);
}

sockaddr_un MakeAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // No terminator is copied: the zeroed addr supplies it, because the constructor rejects a path
  // of sizeof(sun_path) bytes or more before any call here.
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace

PipeListenThread::PipeListenThread(std::string path, std::uint32_t mode) : path_(std::move(path)) {
  if (path_.size() >= sizeof(sockaddr_un::sun_path)) Fail(path_, "the path is too long");
  struct stat st{};
  // lstat does not follow a symlink, so a symlink at the path counts as "not a socket".
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) Fail(path_, "a file that is not a socket has that name");
    // A socket file nobody accepts on is left over from a server that ended; a live
    // one belongs to another server.
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0) Fail(path_, ErrnoText(errno));
    const sockaddr_un addr = MakeAddress(path_);
    const int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int err = errno;
    ::close(probe);
    if (rc == 0) Fail(path_, "another server is listening on it");
    // Only ECONNREFUSED shows that no one is listening; any other error, such as EACCES, leaves
    // the file in place.
    if (err != ECONNREFUSED) Fail(path_, ErrnoText(err));
    // ENOENT is accepted: the file may have gone between the probe and the unlink.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) Fail(path_, ErrnoText(errno));
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail(path_, ErrnoText(errno));
  std::error_code ec;
  // From here socket_ owns fd, so the later failures in this constructor leave the closing to its
  // destructor.
  socket_.assign(fd, ec);
  if (ec) {
    ::close(fd);
    Fail(path_, ec.message());
  }
  handle_ = static_cast<PipeHandle>(fd);
  const sockaddr_un addr = MakeAddress(path_);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) Fail(path_, ErrnoText(errno));
  // Set right after bind, so that the failure path below and Stop delete the file this call
  // created.
  ownsFile_ = true;
  // If this lstat fails, dev_ and ino_ stay 0.
  if (::lstat(path_.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  // The mode is set after bind because bind creates the file with a mode the umask decides.
  if (::chmod(path_.c_str(), mode) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // errno is saved first, because RemoveFile's lstat and unlink may overwrite it.
    const int err = errno;
    RemoveFile();
    Fail(path_, ErrnoText(err));
  }
}

PipeListenThread::~PipeListenThread() { Stop(); }

void PipeListenThread::Start(AcceptHandler onAccept, ErrorHandler onError) {
  onAccept_ = std::move(onAccept);
  onError_ = std::move(onError);
  // work_ keeps io_.run from returning while the loop has nothing pending.
  asio::co_spawn(io_, AcceptLoop(), asio::detached);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "tv-pipeio");  // what top and perf show
    io_.run();
  });
}

void PipeListenThread::Stop() {
  if (thread_.joinable()) {
    // After stop, run returns and the queued handlers do not run, so join cannot wait on a blocked
    // accept.
    io_.stop();
    thread_.join();
  }
  std::error_code ec;
  // A second Stop does nothing more: the thread is no longer joinable, closing again is harmless,
  // and RemoveFile returns once ownsFile_ is false.
  socket_.close(ec);
  RemoveFile();
}

asio::awaitable<void> PipeListenThread::AcceptLoop() {
  for (;;) {
    std::error_code ec;
    // accept4 is tried first; the loop waits for readability only on EAGAIN.
    const int fd = ::accept4(socket_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // Best effort: a smaller buffer only sends more of the writing to this thread.
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &ClientSendBuffer, sizeof ClientSendBuffer);
      asio::posix::stream_descriptor client(io_);
      client.assign(fd, ec);
      if (ec) {
        ::close(fd);
        onError_(ec.value());
        continue;
      }
      try {
        onAccept_(std::move(client));
      } catch (const std::bad_alloc&) {
        // The client's socket went with the handler's argument; the listener goes on.
        onError_(ENOMEM);
      }
      continue;
    }
    const int err = errno;
    // An interrupted call, or a client that left before being accepted, is retried at once without
    // reporting.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      co_await socket_.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      onError_(err);
      retry_.expires_after(AcceptRetryPause);
      co_await retry_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // An error from either wait, such as the one from closing the socket or from io_ stopping,
    // ends the loop.
    if (ec) co_return;
  }
}

void PipeListenThread::RemoveFile() noexcept {
  if (!ownsFile_) return;
  ownsFile_ = false;
  struct stat st{};
  // The device and inode must match the ones recorded after bind, so a file another server made at
  // the path is left alone.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

}  // namespace telvaro
