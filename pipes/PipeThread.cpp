/*
 * Drives one accepted client on the pipe I/O thread with two coroutines on its socket. A Reader
 * passes each complete message to PipeEvents, then waits on handled_ until the main loop posts
 * Resume. A Writer drains the client's WriteQueue and waits on work_ when idle, or for writability
 * when the socket is full. PipeInfo::Post reaches the worker through a weak pointer, so actions
 * that arrive after the worker is gone do nothing. End is the one shutdown path: it closes the
 * queue, shuts the socket down, wakes both coroutines so they exit, and reports Failed (unless the
 * client simply left) and then Ended.
 */
#include "pipes/PipeThread.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace telvaro {
namespace {

/// Errors by which a client that simply left shows up.
bool ClientLeft(int err) { return err == 0 || err == EPIPE || err == ECONNRESET; }

/// The error code that an exception escaping a worker ends its connection with.
int ErrorOf(const std::exception_ptr& e) {
  try {
    // Rethrown only to sort the exception by type into an errno value.
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::system_error& s) {
    return s.code().value();
  } catch (...) {
    return EIO;
  }
}

}  // namespace

void PipeInfo::Post(void (PipeThread::*action)()) const {
  asio::post(io, [w = worker, action] {
    if (const auto t = w.lock()) ((*t).*action)();
  });
}

void PipeThread::Signal::Notify() {
  // The flag keeps a Notify that comes before Wait from being lost; cancel wakes a Wait already
  // under way.
  notified_ = true;
  timer_.cancel();
}

asio::awaitable<void> PipeThread::Signal::Wait() {
  if (!notified_) {
    // The deadline never arrives, so only Notify's cancel ends this wait.
    timer_.expires_at(asio::steady_timer::time_point::max());
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Clearing consumes the notification: several Notify calls before one Wait count as one.
  notified_ = false;
}

PipeThread::PipeThread(asio::posix::stream_descriptor socket, const PipeThreadSetup& setup, PipeEvents& events)
    : events_(events),
      wantSent_(setup.wantSent),
      socket_(std::move(socket)),
      reader_(setup.tempDir, setup.messageLimit),
      handled_(socket_.get_executor()),
      work_(socket_.get_executor()) {}

std::shared_ptr<PipeThread> PipeThread::Start(asio::posix::stream_descriptor socket, const PipeThreadSetup& setup,
                                                PipeEvents& events) {
  // make_shared is required, since Spawn calls shared_from_this.
  auto t = std::make_shared<PipeThread>(std::move(socket), setup, events);
  // Sent messages are reported from this thread only, so a client whose every sent
  // message is reported is written from here only.
  t->info_ = std::make_shared<PipeInfo>(static_cast<PipeHandle>(t->socket_.native_handle()), setup.queueLimit,
                                         !setup.wantSent, t->socket_.get_executor(), t);
  // The completion handler of each coroutine holds a shared pointer, keeping the worker alive
  // until both have returned.
  t->Spawn(t->Reader());
  t->Spawn(t->Writer());
  return t;
}

void PipeThread::Spawn(asio::awaitable<void> body) {
  asio::co_spawn(socket_.get_executor(), std::move(body), [self = shared_from_this()](std::exception_ptr e) {
    if (e) self->End(ErrorOf(e));
  });
}

void PipeThread::Resume() { handled_.Notify(); }

void PipeThread::Wake() { work_.Notify(); }

void PipeThread::Overflow() {
  // An Overflow posted before End ran but handled after it is ignored, so Overflowed is reported
  // at most once.
  if (ended_) return;
  events_.Overflowed(info_);
  End(0);
}

asio::awaitable<void> PipeThread::Reader() {
  // The first Resume comes after the main loop has run OnPipeConnect, so no message is read before
  // the connect event.
  co_await handled_.Wait();  // the connect handler
  while (!ended_) {
    ReadStep step = reader_.Read(socket_.native_handle());
    switch (step.kind) {
      case ReadStep::Kind::Message:
        events_.Received(info_, std::move(step.message));
        // One message at a time: reading waits until the main loop has delivered this one and
        // posted Resume.
        co_await handled_.Wait();
        break;
      case ReadStep::Kind::Wait:
        co_await WaitFor(asio::posix::descriptor_base::wait_read);
        break;
      case ReadStep::Kind::End:
        // End sets ended_, so the loop exits after this step.
        End(step.error);
        break;
      case ReadStep::Kind::TooLong:
        events_.TooLong(info_);
        End(0);
        break;
    }
  }
}

asio::awaitable<void> PipeThread::Writer() {
  std::vector<std::uint32_t> sizes;
  while (!ended_) {
    const WriteStep step = writer_.Write(socket_.native_handle(), info_->queue, sizes);
    switch (step.kind) {
      case WriteStep::Kind::Sent:
        if (wantSent_)
          for (const std::uint32_t size : sizes) events_.Sent(info_, size);
        break;
      case WriteStep::Kind::Idle:
        co_await work_.Wait();
        break;
      case WriteStep::Kind::Wait:
        co_await WaitWritable();
        break;
      case WriteStep::Kind::Failed:
        End(step.error);
        break;
    }
  }
}

asio::awaitable<void> PipeThread::WaitFor(asio::posix::descriptor_base::wait_type what) {
  std::error_code ec;
  co_await socket_.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> PipeThread::WaitWritable() {
  // A duplicate descriptor gives the write wait its own registration, apart from the Reader's read
  // wait on socket_.
  const int fd = ::fcntl(socket_.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    // No descriptor to spare: the socket's own wait does the same, at the cost of the
    // wake-ups above.
    co_await WaitFor(asio::posix::descriptor_base::wait_write);
    co_return;
  }
  std::error_code ec;
  asio::posix::stream_descriptor writable(socket_.get_executor());
  writable.assign(fd, ec);
  if (ec) {
    ::close(fd);
    co_await WaitFor(asio::posix::descriptor_base::wait_write);
    co_return;
  }
  // End() shuts the socket down, which makes it writable: this wait ends then too.
  co_await writable.async_wait(asio::posix::descriptor_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
}

void PipeThread::End(int error) {
  // Repeated calls do nothing, so Reader, Writer, Overflow and an escaped exception can each call
  // it.
  if (ended_) return;
  ended_ = true;
  // The queue is closed first, so a Write from another thread is refused from now on.
  info_->queue.Close();
  writer_.Clear();
  std::error_code ec;
  // Pending waits complete with an error that redirect_error swallows, so each coroutine goes back
  // to its ended_ check.
  socket_.cancel(ec);
  ::shutdown(socket_.native_handle(), SHUT_RDWR);
  // Both coroutines wake, find the connection ended and return.
  handled_.Notify();
  work_.Notify();
  // Failed is posted before Ended, so the main loop sees the error before the disconnect.
  if (!ClientLeft(error)) events_.Failed(info_, error);
  events_.Ended(info_);
}

void PipeThread::Close() noexcept {
  std::error_code ec;
  // The close error is ignored; closing also cancels any wait still pending on socket_.
  socket_.close(ec);
}

}  // namespace telvaro
