#pragma once
// A pipe client's outgoing messages: a bounded FIFO that any thread fills and the
// client's writer on the pipe I/O thread empties. Messages travel in batches laid out
// back to back in one buffer, which every client they go to shares.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "pipes/PipeFraming.h"

namespace telvaro {

/// Messages handed to the kernel per sendmmsg call: the call's cost per message falls
/// little past 64.
inline constexpr std::size_t SendBatch = 64;

/// Pipe messages back to back in one buffer, built once and then only read.
class PipeBatch {
 public:
  /// Appends `msg` as one pipe message.
  void Add(PipeBytes msg);
  /// Appends the pipe messages that carry `msg`: itself when it fits MAX_BUFFER, else
  /// start packet, pieces and end packet.
  void AddFramed(PipeBytes msg);
  void Reserve(std::size_t messages, std::size_t bytes);

  std::size_t Count() const noexcept { return ends_.size(); }
  /// All the bytes of all the messages.
  std::uint64_t Bytes() const noexcept { return bytes_.size(); }
  /// The `i`-th message.
  PipeBytes Message(std::size_t i) const noexcept {
    const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + begin, ends_[i] - begin};
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint32_t> ends_;  ///< where each message ends in bytes_
};

/// A batch queued for one client; the clients it goes to share it.
using PipeWrite = std::shared_ptr<const PipeBatch>;

/// Thread-safe: every member may be called from any thread.
///
/// One thread at a time holds the turn to send: the client's writer on the pipe I/O
/// thread while it works, or, while that writer waits for work, a thread whose Push
/// found it waiting (SendNow), which then sends on its own thread and so saves the
/// pipe I/O thread's wake-up; what it cannot send goes back to the writer.
class WriteQueue {
 public:
  /// What became of the messages handed to Push.
  enum class Pushed {
    Queued,      ///< queued; the one sending now will find them
    WakeWriter,  ///< queued, and the writer waits for work: wake it
    SendNow,     ///< queued, and the caller holds the turn: SendDirect, then wake the writer if it says so
    Dropped,     ///< the connection is ending; they go with the rest of its queue
    OverLimit,   ///< they would pass the bound: the queue is now emptied and closed
  };

  /// A queue that holds at most `limit` bytes not yet sent; with `direct`, a pushing
  /// thread may send them itself (SendNow).
  explicit WriteQueue(std::uint64_t limit, bool direct = false) noexcept : limit_(limit), direct_(direct) {}

  /// Appends the messages of `batch` in one go, in order.
  Pushed Push(PipeWrite batch);
  /// The writer: moves every queued batch into the empty `out`, with `skip` the messages
  /// of its first batch already sent; false when there is none, and the queue then
  /// counts the writer as waiting until the next Push wakes it.
  bool TakeAll(std::deque<PipeWrite>& out, std::size_t& skip);
  /// `bytes` of taken messages went out.
  void Sent(std::uint64_t bytes) noexcept;
  /// Empties the queue and drops whatever is pushed from now on.
  void Close() noexcept;

  /// What a direct send came to.
  enum class Direct {
    Done,      ///< everything queued went out (or the connection ended); the turn is back
    WakeWriter,  ///< the socket took no more: wake the writer, which holds the turn now
  };
  /// With the turn of a SendNow: sends what is queued to the socket `fd`, without
  /// blocking, up to SendBatch messages a sendmmsg call, until the queue is empty or the
  /// socket takes no more.
  Direct SendDirect(int fd);

 private:
  /// The messages of one direct sendmmsg call, and the batches that hold their bytes.
  struct Outgoing {
    std::array<PipeWrite, SendBatch> batches;
    std::array<iovec, SendBatch> iov;
    std::array<mmsghdr, SendBatch> hdrs;
    std::size_t count = 0;
  };

  /// Who holds the turn to send.
  enum class Turn {
    Writer,   ///< the writer works
    Waiting,  ///< nobody: the writer waits for work
    Pusher,   ///< a thread whose Push said SendNow
  };

  /// With the lock: the next messages of a direct send into `out`; false when nothing
  /// is left to send.
  bool NextDirect(Outgoing& out);
  /// With the lock: the first `n` queued messages went out.
  void DirectSent(std::size_t n);

  const std::uint64_t limit_;
  const bool direct_;
  std::mutex lock_;
  // Guarded by lock_.
  std::deque<PipeWrite> items_;
  std::size_t frontSent_ = 0;  ///< messages of items_.front() a direct send sent
  std::uint64_t bytes_ = 0;    ///< queued, plus taken and not yet sent
  Turn turn_ = Turn::Writer;
  bool closed_ = false;
};

}  // namespace telvaro
