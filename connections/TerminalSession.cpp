#include "connections/TerminalSession.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cassert>
#include <exception>
#include <utility>

#include "connections/ExactAllocator.h"
#include "connections/SessionList.h"
#include "connections/WriteBeforeDeadline.h"
#include "queues/ReadGate.h"

namespace telvaro {
namespace {

using asio::ip::tcp;
using SystemClock = std::chrono::system_clock;

/// Records parsed during a command's pause that a connection holds at most. Past it
/// the connection reads nothing more until the command is written, so a terminal that
/// floods during the pause is slowed down by TCP instead of filling the server's memory.
constexpr std::size_t MaxHeldRecords = 1024;

/// Whether the peer has ended its side of the connection, though the reader may not
/// have reached that end yet (it waits while too many records are held, or has not run).
bool PeerHasClosed(TerminalSession::Socket& socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  return ::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
         info.tcpi_state == TCP_CLOSE_WAIT;
}

/// A duration for a log line: whole seconds when it is some, milliseconds otherwise.
std::string Describe(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

}  // namespace

// An idle connection costs little more than this object, its socket's reactor state,
// its strand and one pending wait; a member more is a cost for every connection, to be
// weighed here.
static_assert(sizeof(TerminalSession) <= 472);

TerminalSession::TerminalSession(Socket socket, const tcp::endpoint& peer, const ConnectionEnv& env,
                                 SessionList& list, bool counted)
    : socket_(std::move(socket)),
      conn_(env, peer.address().to_string()),
      list_(list),
      reader_(env.proxyProtocol ? Reader::Introducing : Reader::Reading),
      counted_(counted),
      peerPort_(peer.port()) {}

void TerminalSession::Start() {
  if (reader_ == Reader::Introducing) {
    asio::co_spawn(socket_.get_executor(), DoIntroduce(shared_from_this()), asio::detached);
  } else {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Advance(nullptr); });
  }
}

void TerminalSession::Stop() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->OnStop(); });
}

TerminalInfo TerminalSession::Info() const {
  TerminalInfo t;
  t.id = id_;
  t.peer = conn_.Peer();
  t.port = peerPort_;
  t.connectedSince = since_;
  if (const auto last = lastMessage_.load(std::memory_order_relaxed))
    t.lastMessage = SystemClock::time_point(SystemClock::duration(last));
  t.records = records_.load(std::memory_order_relaxed);
  return t;
}

void TerminalSession::Enter(Reader next) {
  assert(Allowed(reader_, next));
  const Reader was = std::exchange(reader_, next);
  switch (next) {
    case Reader::Ending:
      if (was == Reader::Holding || was == Reader::Gated) {
        // Nothing wakes a reader that waits for the writer or the gate: give it a step.
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Advance(nullptr); });
      } else if (was == Reader::Reading && writer_ != Writer::Writing) {
        // Cancelling wakes a reader that waits for bytes; a write in progress would be
        // cut, so the writer cancels once it is done.
        std::error_code ec;
        socket_.cancel(ec);
      }
      break;
    case Reader::Done:
      if (!InFlight()) Finish(true);
      break;
    default:
      break;
  }
}

void TerminalSession::Enter(Writer next) {
  assert(Allowed(writer_, next));
  const bool concluded = InFlight() && (next == Writer::Idle || next == Writer::Closed);
  const Writer was = std::exchange(writer_, next);
  if (next == Writer::Cancelled && writeTimer_) writeTimer_->cancel();
  if (!concluded) return;
  switch (reader_) {
    case Reader::Holding:
      Enter(Reader::Reading);
      // Later, not from inside the writer.
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Advance(nullptr); });
      break;
    case Reader::Ending:
      if (was == Writer::Writing) {
        std::error_code ec;
        socket_.cancel(ec);
      }
      break;
    case Reader::Done:
      Finish(true);
      break;
    default:
      break;
  }
}

asio::awaitable<void> TerminalSession::DoIntroduce(std::shared_ptr<TerminalSession> self) {
  ProxyHeaderRead read;
  try {
    read = co_await ReadProxyHeader(self->socket_);
  } catch (const std::exception& e) {
    read.error = e.what();
  }
  self->Introduced(read);
}

void TerminalSession::Introduced(const ProxyHeaderRead& read) {
  // Once the server stops, what the reading met is not worth a line.
  const bool stopping = reader_ != Reader::Introducing;
  const auto refuse = [&](const std::string& why) {
    Env().log->Append("No valid PROXY header from " + conn_.Peer() + ": " + why);
  };
  switch (read.outcome) {
    case ProxyHeaderRead::Outcome::Header:
      break;
    case ProxyHeaderRead::Outcome::Invalid:
      refuse(read.error);
      break;
    case ProxyHeaderRead::Outcome::TimedOut:
      if (!stopping) refuse("none within " + std::to_string(ProxyHeaderTimeout.count()) + " s");
      break;
    case ProxyHeaderRead::Outcome::Failed:
      if (!read.error.empty() && !stopping) ConnectionError(read.error);
      break;
  }
  if (read.outcome != ProxyHeaderRead::Outcome::Header || stopping) {
    EndReading(true);
    return;
  }
  // A health check relays no address: it counts as no terminal's connection.
  if (read.header.HasAddress()) {
    Relay(read.header);
    if (!counted_) {
      if (!list_.Admit(conn_.Peer())) {
        // Refused before it was served: no end announced for it.
        Enter(Writer::Closed);
        Finish(false);
        return;
      }
      counted_ = true;
    }
  }
  Enter(Reader::Reading);
  Advance(nullptr);
}

void TerminalSession::Relay(const ProxyHeader& h) {
  std::string peer = SourceAddress(h);
  std::lock_guard lock(list_.Mutex());
  conn_.SetPeer(std::move(peer));
  peerPort_ = h.sourcePort;
}

void TerminalSession::DoRead() {
  socket_.async_wait(tcp::socket::wait_read,
                     asio::bind_allocator(ExactAllocator<void>(), [self = shared_from_this()](const std::error_code& ec) {
                       self->OnRead(ec);
                     }));
}

void TerminalSession::Advance(const std::error_code* waited) {
  bool gone = true;
  try {
    switch (waited ? Receive(*waited) : TakeMessages()) {
      case Next::Read:
        DoRead();
        return;
      case Next::Hold:
        Enter(Reader::Holding);
        return;
      case Next::Gate:
        WaitForGate();
        return;
      case Next::End:
        gone = false;
        break;
      case Next::Gone:
        break;
    }
  } catch (const std::exception& e) {
    // An error ends only this connection; its end steps follow.
    if (reader_ != Reader::Ending) ConnectionError(e.what());
  }
  EndReading(gone);
}

TerminalSession::Next TerminalSession::Receive(std::error_code ec) {
  if (reader_ != Reader::Reading) return Next::End;
  if (ec == asio::error::operation_aborted) return Next::Read;
  if (ec) {
    ConnectionError(ec.message());
    return Next::Gone;
  }
  if (Env().gate && !Env().gate->IsOpen()) return Next::Gate;
  const std::size_t ready = socket_.available(ec);
  const std::span<std::uint8_t> room = framer_.Prepare(ready > 0 ? ready : 1);
  const std::size_t n = socket_.read_some(asio::buffer(room.data(), room.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return Next::Read;
  if (ec) {
    // The peer closing its side is the normal end; anything else is worth a line.
    // Everything it sent before was read, so only an incomplete message is lost.
    if (ec != asio::error::eof) ConnectionError(ec.message());
    return Next::Gone;
  }
  framer_.Commit(n);
  // The clock is read only for the record delay.
  arrived_ = Env().metrics ? Clock::now() : Clock::time_point{};
  framed_ = false;
  return TakeMessages();
}

TerminalSession::Next TerminalSession::TakeMessages() {
  FramedMessage message;
  bool refused = false;
  while (!refused && reader_ == Reader::Reading) {
    if (InFlight() && conn_.HeldRecords() >= MaxHeldRecords) return Next::Hold;
    const StreamFramer::Status status = framer_.Next(message);
    if (status == StreamFramer::Status::NeedMore) break;
    if (status == StreamFramer::Status::Bad) {
      Refused();
      refused = true;
      break;
    }
    framed_ = true;
    if (!Take(message)) refused = true;
  }
  if (framer_.Buffered() == 0) {
    partial_ = false;
  } else if (!partial_ || framed_) {
    partial_ = true;
    partialSince_ = Clock::now();
  }
  const bool reads = !refused && reader_ == Reader::Reading;
  if (reads) Watch();
  if (!InFlight() && conn_.HeldRecords() == 0) {
    framer_.ReleaseIfEmpty();
    conn_.ReleaseIdle();
  }
  return reads ? Next::Read : Next::End;
}

bool TerminalSession::Take(FramedMessage message) {
  lastMessage_.store(SystemClock::now().time_since_epoch().count(), std::memory_order_relaxed);
  const std::size_t before = conn_.HeldRecords();
  const bool parsed = conn_.Parse(message);
  if (conn_.Identity() != id_) {
    std::lock_guard lock(list_.Mutex());
    id_ = conn_.Identity();
  }
  if (!parsed) {
    Refused();
    return false;
  }
  const std::size_t received = conn_.HeldRecords() - before;
  // Only this strand writes the count.
  records_.store(records_.load(std::memory_order_relaxed) + received, std::memory_order_relaxed);
  if (Env().metrics) Env().metrics->recordsReceived.Add(received);

  // One command in flight: this batch waits for it and fetches none of its own.
  if (InFlight()) return true;
  if (writer_ == Writer::Idle) {
    if (std::optional<Command> cmd = conn_.FetchCommand()) {
      Enter(Writer::Pausing);
      asio::co_spawn(socket_.get_executor(), DoWrite(shared_from_this(), std::move(*cmd), arrived_), asio::detached);
      return true;
    }
  }
  return Route(arrived_);
}

bool TerminalSession::Route(Clock::time_point arrived) {
  const bool accepted = conn_.Route();
  if (const ConnectionEnv& env = Env(); env.metrics) {
    env.metrics->recordDelaySeconds.Observe(std::chrono::duration<double>(Clock::now() - arrived).count());
    if (!accepted) Refused();
  }
  return accepted;
}

void TerminalSession::WaitForGate() {
  Enter(Reader::Gated);
  Env().gate->WhenOpen(this, [weak = weak_from_this(), strand = socket_.get_executor()] {
    if (auto self = weak.lock()) asio::post(strand, [self = std::move(self)] { self->OnGateOpen(); });
  });
}

void TerminalSession::OnGateOpen() {
  if (reader_ != Reader::Gated) return;
  Enter(Reader::Reading);
  // The terminal could not go on with an incomplete message while nothing was read.
  if (partial_) partialSince_ = Clock::now();
  Watch();
  const std::error_code ready;
  Advance(&ready);
}

asio::awaitable<void> TerminalSession::DoWrite(std::shared_ptr<TerminalSession> self, Command cmd,
                                               Clock::time_point arrived) {
  TerminalSession& s = *self;
  const ConnectionEnv& env = s.Env();
  Writer concluded = Writer::Closed;
  bool endReading = false;
  try {
    s.writeTimer_ = std::make_unique<Timer>(s.socket_.get_executor());
    if (env.cmdDelay.count() > 0) {
      std::error_code ec;
      s.writeTimer_->expires_after(env.cmdDelay);
      co_await s.writeTimer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // At shutdown, or once the peer is gone, the command is not written and stays
    // queued for the next connection. A terminal that has closed its side is going
    // away: what was written now would most likely never be read.
    if (s.writer_ == Writer::Pausing && PeerHasClosed(s.socket_)) s.Enter(Writer::Cancelled);
    if (s.writer_ == Writer::Pausing) {
      // Written straight from here while the socket takes it, so the bookkeeping
      // follows in the same step: a batch the terminal sends once it has the command
      // is never taken for one received during the write.
      s.Enter(Writer::Writing);
      s.writeTimer_->expires_after(env.writeTimeout);
      const std::error_code ec = co_await WriteBeforeDeadline(s.socket_, *s.writeTimer_, cmd.WireBytes());
      if (ec == asio::error::timed_out) {
        // A terminal that stopped reading: the command goes back to the store and the
        // connection ends, so that the command is written again on its next one.
        s.conn_.CommandFailed(cmd, "write time-out after " + Describe(env.writeTimeout));
        endReading = true;
      } else if (ec) {
        s.conn_.CommandFailed(cmd, ec.message());
      } else {
        if (env.metrics) env.metrics->commandsWritten.Add();
        s.conn_.CommandWritten(cmd);
        concluded = Writer::Idle;
      }
    } else {
      s.conn_.CommandNotWritten();
    }
    if (!s.Route(arrived)) endReading = true;
  } catch (const std::exception& e) {
    if (s.reader_ != Reader::Ending) s.ConnectionError(e.what());
    endReading = true;
  }
  s.writeTimer_.reset();
  s.Enter(concluded);
  if (endReading) s.StopReading();
}

void TerminalSession::EndReading(bool gone) {
  // A command still in its pause is not written and stays queued.
  if (gone) CloseWriter();
  Enter(Reader::Done);
}

void TerminalSession::StopReading() {
  if (reader_ == Reader::Introducing || reader_ == Reader::Reading || reader_ == Reader::Holding ||
      reader_ == Reader::Gated)
    Enter(Reader::Ending);
}

void TerminalSession::CloseWriter() {
  if (writer_ == Writer::Idle) Enter(Writer::Closed);
  else if (writer_ == Writer::Pausing) Enter(Writer::Cancelled);
}

void TerminalSession::Finish(bool announce) {
  Enter(Reader::Finished);
  watch_.reset();
  const ConnectionEnv& env = Env();
  if (env.gate) env.gate->Forget(this);
  // Its address may take another connection from the moment its end is announced.
  if (counted_) list_.Leave(conn_.Peer());
  if (announce) {
    try {
      conn_.Route();
    } catch (const std::exception&) {
    }
    try {
      conn_.End();
    } catch (const std::exception&) {
    }
  }
  std::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  if (env.metrics) env.metrics->terminalConnections.Add(-1);
  list_.Remove(*this);
}

void TerminalSession::OnStop() {
  if (reader_ == Reader::Finished) return;
  std::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  watch_.reset();
  armed_ = Clock::time_point::max();
  CloseWriter();
  StopReading();
}

void TerminalSession::Watch() {
  const ConnectionEnv& env = Env();
  if (const DateTime sent = conn_.IdentificationSentAt(); sent != identSentAt_) {
    identSentAt_ = sent;
    identDeadline_ = sent != 0 ? Clock::now() + env.identifyLimit : Clock::time_point::max();
  }
  if (identSentAt_ == 0) {
    // With no request outstanding, a connection that must identify its terminal has
    // as long from its first message.
    if (!conn_.AwaitsIdentification()) identDeadline_ = Clock::time_point::max();
    else if (identDeadline_ == Clock::time_point::max()) identDeadline_ = Clock::now() + env.identifyLimit;
  }
  Clock::time_point deadline = identDeadline_;
  if (partial_ && env.frameTimeout.count() > 0) deadline = std::min(deadline, partialSince_ + env.frameTimeout);
  if (deadline == armed_) return;
  armed_ = deadline;
  if (deadline == Clock::time_point::max()) {
    watch_.reset();
    return;
  }
  if (!watch_) watch_ = std::make_unique<Timer>(socket_.get_executor());
  watch_->expires_at(deadline);
  watch_->async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (!ec) self->OnWatch();
  });
}

void TerminalSession::OnWatch() {
  armed_ = Clock::time_point::max();
  // A reader at the closed gate reads nothing, so the terminal cannot go on meanwhile:
  // the deadlines are looked at again once it reads.
  if (reader_ != Reader::Reading && reader_ != Reader::Holding) return;
  const ConnectionEnv& env = Env();
  const Clock::time_point now = Clock::now();
  if (partial_ && env.frameTimeout.count() > 0 && now >= partialSince_ + env.frameTimeout) {
    try {
      env.log->Append("Incomplete message time-out: " + conn_.Peer());
    } catch (const std::exception&) {
    }
    StopReading();
  } else if (now >= identDeadline_) {
    // The terminal was not identified in time: it is not served.
    StopReading();
  } else {
    Watch();
  }
}

void TerminalSession::ConnectionError(const std::string& reason) const noexcept {
  try {
    Env().log->Append("Connection error with " + conn_.Peer() + ": " + reason);
  } catch (const std::exception&) {
    // Only an allocation can fail here; the connection ends all the same.
  }
}

void TerminalSession::Refused() const noexcept {
  if (Env().metrics) Env().metrics->messagesRefused.Add();
}

}  // namespace telvaro
