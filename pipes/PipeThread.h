#pragma once
// One client of a pipe server: what every thread of the server shares of it
// (PipeInfo), and its worker on the pipe I/O thread (PipeThread): a reader that hands
// each complete message over and waits until its handler has run, and a writer that
// empties the client's write queue whenever it is woken.

#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "pipes/PipeFraming.h"
#include "pipes/PipeReader.h"
#include "pipes/PipeTypes.h"
#include "pipes/PipeWriter.h"
#include "pipes/WriteQueue.h"

namespace telvaro {

class PipeThread;

/// A connected client as the server's threads share it.
struct PipeInfo {
  /// With `direct`, a thread that writes to the client may send on its own thread
  /// while the client's writer waits for work (WriteQueue::SendNow).
  PipeInfo(PipeHandle pipe, std::uint64_t queueLimit, bool direct, asio::any_io_executor io,
           std::weak_ptr<PipeThread> worker)
      : pipe(pipe), queue(queueLimit, direct), io(std::move(io)), worker(std::move(worker)) {}

  /// Runs `action` of the client's worker on the pipe I/O thread, unless the worker is
  /// gone by then. Any thread, while the pipe I/O thread's context exists.
  void Post(void (PipeThread::*action)()) const;

  const PipeHandle pipe;                    ///< the socket descriptor
  WriteQueue queue;                        ///< any thread
  const asio::any_io_executor io;           ///< the pipe I/O thread
  const std::weak_ptr<PipeThread> worker;  ///< locked on the pipe I/O thread only
  bool listed = false;                      ///< main loop only: announced and not yet removed
};

/// What a client's worker tells its server. Every call comes on the pipe I/O thread.
class PipeEvents {
 public:
  /// A complete message; the reader waits for Resume.
  virtual void Received(const std::shared_ptr<PipeInfo>& client, PipeStream message) = 0;
  /// A message of `size` bytes went out (only when asked for at the worker's start).
  virtual void Sent(const std::shared_ptr<PipeInfo>& client, std::uint32_t size) = 0;
  /// The client's write queue passed its bound; the connection ends next.
  virtual void Overflowed(const std::shared_ptr<PipeInfo>& client) = 0;
  /// The client sent a message past the message limit; the connection ends next.
  virtual void TooLong(const std::shared_ptr<PipeInfo>& client) = 0;
  /// The connection failed with an operating-system error; Ended follows.
  virtual void Failed(const std::shared_ptr<PipeInfo>& client, int error) = 0;
  /// Nothing more is read or written; the socket stays open until Close.
  virtual void Ended(const std::shared_ptr<PipeInfo>& client) = 0;

 protected:
  ~PipeEvents() = default;
};

/// What every worker of one activation shares.
struct PipeThreadSetup {
  std::string tempDir;       ///< where long messages are put together
  std::uint64_t queueLimit;  ///< bytes a client's write queue may hold
  std::uint64_t messageLimit;  ///< bytes of one message a client may send
  bool wantSent;             ///< report every message that went out
};

/// Touched on the pipe I/O thread only (or on the thread that stopped it).
class PipeThread : public std::enable_shared_from_this<PipeThread> {
 public:
  /// Serves the accepted `socket`: the writer runs at once, the reader from the first
  /// Resume, when the connect handler has run.
  static std::shared_ptr<PipeThread> Start(asio::posix::stream_descriptor socket, const PipeThreadSetup& setup,
                                            PipeEvents& events);
  /// For Start.
  PipeThread(asio::posix::stream_descriptor socket, const PipeThreadSetup& setup, PipeEvents& events);

  /// What the server's other threads share of this client.
  const std::shared_ptr<PipeInfo>& Info() const noexcept { return info_; }

  // Actions that other threads post through PipeInfo::Post.
  /// The handler of the connection or of the last message has run: read on.
  void Resume();
  /// The write queue has messages for a waiting writer.
  void Wake();
  /// The write queue passed its bound: report it and end the connection.
  void Overflow();

  /// Closes the socket once the server no longer lists the client, or once the pipe
  /// I/O thread has ended; its descriptor number may be reused from then on.
  void Close() noexcept;

 private:
  /// A wake-up for one waiting coroutine; a Notify before the Wait is kept for it.
  class Signal {
   public:
    explicit Signal(const asio::any_io_executor& io) : timer_(io) {}
    /// Ends the current Wait, or the next one.
    void Notify();
    /// Returns once notified.
    asio::awaitable<void> Wait();

   private:
    asio::steady_timer timer_;
    bool notified_ = false;
  };

  /// Ends the connection: nothing more is read or written, the queue is dropped, and
  /// the server is told (Failed unless the client simply left, then Ended).
  void End(int error);
  /// Reads the client's messages and hands each over, one at a time.
  asio::awaitable<void> Reader();
  /// Sends what the write queue holds whenever it has some.
  asio::awaitable<void> Writer();
  /// Waits until the socket is ready for `what`, or the connection ends.
  asio::awaitable<void> WaitFor(asio::posix::descriptor_base::wait_type what);
  /// Waits until the socket takes more, or the connection ends. The wait goes through a
  /// descriptor of its own, registered only while it lasts: asio keeps a descriptor's
  /// interest in writing once asked for, and the socket's own registration would then
  /// wake this thread at every read of the client.
  asio::awaitable<void> WaitWritable();
  /// Runs `body` on the pipe I/O thread; an exception escaping it ends the connection.
  void Spawn(asio::awaitable<void> body);

  PipeEvents& events_;
  const bool wantSent_;
  asio::posix::stream_descriptor socket_;
  std::shared_ptr<PipeInfo> info_;
  bool ended_ = false;
  // Reading.
  PipeReader reader_;
  Signal handled_;  ///< the reader waits here for the main loop's handler
  // Writing.
  PipeWriter writer_;
  Signal work_;  ///< the writer waits here for queued messages
};

}  // namespace telvaro
