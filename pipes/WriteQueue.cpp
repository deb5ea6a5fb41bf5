/*
 * Backs a client's bounded write queue and the batches it carries. Push, TakeAll, Sent and Close
 * each work under one mutex, and Push also hands the send turn to the pusher or to the writer when
 * it finds the writer waiting. SendDirect holds the lock only to gather messages and to count what
 * went out. sendmmsg therefore runs unlocked, while Outgoing keeps the gathered batches alive.
 */
#include "pipes/WriteQueue.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace telvaro {

void PipeBatch::Add(PipeBytes msg) {
  bytes_.insert(bytes_.end(), msg.begin(), msg.end());
  ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
}

void PipeBatch::AddFramed(PipeBytes msg) {
  if (msg.size() <= MAX_BUFFER) {
    Add(msg);
    return;
  }
  Add(MakeControlPacket(MB_START));
  // For example, a message of two and a half MAX_BUFFER becomes a start packet, two full pieces,
  // one half piece and an end packet.
  for (std::size_t at = 0; at < msg.size(); at += MAX_BUFFER) Add(msg.subspan(at, std::min(MAX_BUFFER, msg.size() - at)));
  Add(MakeControlPacket(MB_END));
}

void PipeBatch::Reserve(std::size_t messages, std::size_t bytes) {
  ends_.reserve(messages);
  bytes_.reserve(bytes);
}

WriteQueue::Pushed WriteQueue::Push(PipeWrite batch) {
  const std::uint64_t add = batch->Bytes();
  std::lock_guard lock(lock_);
  if (closed_) return Pushed::Dropped;
  if (batch->Count() == 0) return Pushed::Queued;  // nothing to send
  if (bytes_ + add > limit_) {
    // A client that stopped reading must not make the server's memory grow without bound.
    closed_ = true;
    items_.clear();
    frontSent_ = 0;
    bytes_ = 0;
    return Pushed::OverLimit;
  }
  items_.push_back(std::move(batch));
  bytes_ += add;
  // Only the first Push after the writer went idle changes the turn; later pushes find it taken
  // and just queue.
  if (turn_ != Turn::Waiting) return Pushed::Queued;
  turn_ = direct_ ? Turn::Pusher : Turn::Writer;
  return direct_ ? Pushed::SendNow : Pushed::WakeWriter;
}

bool WriteQueue::TakeAll(std::deque<PipeWrite>& out, std::size_t& skip) {
  std::lock_guard lock(lock_);
  if (items_.empty()) {
    turn_ = Turn::Waiting;
    return false;
  }
  // out is empty, so the swap leaves items_ empty. frontSent_ passes to the caller as skip, since
  // the writer counts from its own outbox after this.
  out.swap(items_);
  skip = std::exchange(frontSent_, 0);
  return true;
}

void WriteQueue::Sent(std::uint64_t bytes) noexcept {
  std::lock_guard lock(lock_);
  // Clamped so that a Sent arriving after Close zeroed bytes_ cannot wrap it.
  bytes_ -= std::min(bytes_, bytes);
}

void WriteQueue::Close() noexcept {
  std::lock_guard lock(lock_);
  closed_ = true;
  items_.clear();
  frontSent_ = 0;
  bytes_ = 0;
}

bool WriteQueue::NextDirect(Outgoing& out) {
  out.batches.fill(nullptr);
  out.count = 0;
  if (closed_) return false;
  for (std::size_t b = 0, i = frontSent_; b < items_.size() && out.count < SendBatch; ++b, i = 0) {
    // Held here: Close may drop the queue's own references while they are being sent.
    out.batches[b] = items_[b];
    for (; i < items_[b]->Count() && out.count < SendBatch; ++i, ++out.count) {
      const PipeBytes m = items_[b]->Message(i);
      out.iov[out.count] = {const_cast<std::uint8_t*>(m.data()), m.size()};
      out.hdrs[out.count] = {};
      out.hdrs[out.count].msg_hdr.msg_iov = &out.iov[out.count];
      out.hdrs[out.count].msg_hdr.msg_iovlen = 1;
    }
  }
  return out.count > 0;
}

void WriteQueue::DirectSent(std::size_t n) {
  if (closed_) return;
  for (; n > 0; --n) {
    // Direct sends count bytes off the queue's own front, because nothing was taken out of items_.
    bytes_ -= std::min<std::uint64_t>(bytes_, items_.front()->Message(frontSent_).size());
    if (++frontSent_ == items_.front()->Count()) {
      items_.pop_front();
      frontSent_ = 0;
    }
  }
}

WriteQueue::Direct WriteQueue::SendDirect(int fd) {
  Outgoing out;
  for (;;) {
    {
      std::lock_guard lock(lock_);
      if (!NextDirect(out)) {
        // Nothing left, or the connection ended: the writer waits for work again.
        turn_ = Turn::Waiting;
        return Direct::Done;
      }
    }
    int sent = 0;
    do {
      sent = ::sendmmsg(fd, out.hdrs.data(), static_cast<unsigned>(out.count), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    std::lock_guard lock(lock_);
    if (sent > 0) DirectSent(static_cast<std::size_t>(sent));
    // For example, 64 gathered and 40 sent: the 40 are counted off, and the writer takes the turn
    // and resumes at the 41st.
    if (sent < static_cast<int>(out.count)) {
      // A full socket or an error: the writer waits for the socket, or ends the
      // connection with the error it meets again.
      if (closed_) {
        turn_ = Turn::Waiting;
        return Direct::Done;
      }
      turn_ = Turn::Writer;
      return Direct::WakeWriter;
    }
  }
}

}  // namespace telvaro
