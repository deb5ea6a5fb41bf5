#pragma once
// One terminal connection, served on a strand of its own in the shape of an Asio or
// Beast asynchronous session. Its reader waits for readable bytes (DoRead), takes the
// messages they complete to its TerminalConnection (OnRead), and fetches a command
// after each batch; its writer (DoWrite) writes that command once its pause is over,
// within a deadline, and then routes the batches held meanwhile. When the reader has
// ended and no command is in flight, the end steps run.
//
// The reader and the writer each have a small state (SessionStates.h). Enter() is the
// one place where either changes, and what a change sets off (a reader woken, a wait
// cancelled, the end steps) is decided there.
//
// The reader is a chain of handlers, not a coroutine: a spawned coroutine waiting on a
// socket keeps three frames alive, which would about double what an idle connection
// costs. The writer, which runs only while a command is in flight, and the reading of
// the PROXY header at the start are coroutines. The timers exist only while armed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "connections/ProxyHeaderReader.h"
#include "connections/SessionSocket.h"
#include "connections/SessionStates.h"
#include "connections/TerminalConnection.h"
#include "connections/TerminalInfo.h"
#include "protocol/StreamFramer.h"

namespace telvaro {

class SessionList;

class TerminalSession : public std::enable_shared_from_this<TerminalSession> {
 public:
  using Clock = SessionClock;
  using Strand = SessionStrand;
  using Socket = SessionSocket;
  using Timer = SessionTimer;

  using Reader = SessionReader;
  using Writer = SessionWriter;

  /// `env` and `list` outlive the session. `counted`: the connection is already
  /// counted under its address's limit.
  TerminalSession(Socket socket, const asio::ip::tcp::endpoint& peer, const ConnectionEnv& env, SessionList& list,
                  bool counted);
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  /// Starts serving: with the PROXY protocol its header first. Any thread, once.
  void Start();
  /// The server stops: the socket is closed, nothing more is written and the session
  /// ends. Any thread.
  void Stop();
  /// What a snapshot shows; under the list's lock.
  TerminalInfo Info() const;

 private:
  friend class SessionList;
  /// What the reader's step leads to.
  enum class Next {
    Read,  ///< wait for more bytes
    Hold,  ///< wait until the writer has routed the held records
    Gate,  ///< wait until the read gate opens
    End,   ///< end the connection; a command in flight is still written
    Gone,  ///< end the connection: the peer is gone, write nothing more
  };

  const ConnectionEnv& Env() const noexcept { return conn_.Env(); }

  /// The one place where the reader's state changes, and what the change sets off.
  void Enter(Reader next);
  /// The one place where the writer's state changes, and what the change sets off.
  void Enter(Writer next);
  bool InFlight() const noexcept {
    return writer_ == Writer::Pausing || writer_ == Writer::Writing || writer_ == Writer::Cancelled;
  }

  /// Reads the PROXY header, then goes on as Introduced says.
  static asio::awaitable<void> DoIntroduce(std::shared_ptr<TerminalSession> self);
  /// Takes the terminal's address from the PROXY header and hands the connection to its
  /// reader; ends it (with a line) when there is no valid header or its address holds
  /// too many connections.
  void Introduced(const ProxyHeaderRead& read);
  /// Takes the terminal's address and port from the PROXY header.
  void Relay(const ProxyHeader& header);

  /// Waits for readable bytes, with no buffer held.
  void DoRead();
  void OnRead(const std::error_code& ec) { Advance(&ec); }
  /// One step of the reader, then what it leads to. `waited` is the result of a wait
  /// for readable bytes; null: go on with the bytes buffered.
  void Advance(const std::error_code* waited);
  /// Reads what the wait announced and takes the messages it completes.
  Next Receive(std::error_code waited);
  /// Takes every complete message buffered, until the connection ends or its writer
  /// holds too many records.
  Next TakeMessages();
  /// One message: parsed, then a command fetched for it or its batch routed. False
  /// when the connection must end.
  bool Take(FramedMessage message);
  /// Routes the parsed batches; false when the connection must end.
  bool Route(Clock::time_point arrived);
  /// Leaves a resume at the closed read gate.
  void WaitForGate();
  void OnGateOpen();

  /// The pause, the command's write and its bookkeeping, then every held batch routed;
  /// `arrived`: when the batch the command follows arrived.
  static asio::awaitable<void> DoWrite(std::shared_ptr<TerminalSession> self, Command cmd, Clock::time_point arrived);

  /// The reader has ended (`gone`: nothing more may be written); the end steps follow
  /// once no command is in flight.
  void EndReading(bool gone);
  /// Asks a reader that has not ended to end.
  void StopReading();
  /// Nothing more is written: a command in its pause is given up.
  void CloseWriter();
  /// The end steps: the held batches routed, the end announced (unless the connection
  /// was refused before it was served), the socket closed, the session removed.
  void Finish(bool announce);
  void OnStop();

  /// Sets the deadline of an incomplete message or of the identification.
  void Watch();
  void OnWatch();

  void ConnectionError(const std::string& reason) const noexcept;
  /// Counts a message that ended its connection.
  void Refused() const noexcept;

  Socket socket_;
  std::unique_ptr<Timer> writeTimer_;  ///< a command's pause, then its write deadline
  std::unique_ptr<Timer> watch_;  ///< the deadline of an incomplete message or of the identification
  TerminalConnection conn_;
  StreamFramer framer_;
  SessionList& list_;
  std::list<std::shared_ptr<TerminalSession>>::iterator entry_;  ///< in the list; set by it
  Reader reader_;
  Writer writer_ = Writer::Idle;
  bool counted_;           ///< counted under its address's limit
  bool partial_ = false;   ///< an incomplete message is buffered
  bool framed_ = false;    ///< a message was taken from the bytes of the latest read
  std::uint16_t peerPort_;  ///< what a snapshot shows; written under the list's lock
  Clock::time_point arrived_;       ///< when the latest read's bytes arrived (for the record delay)
  Clock::time_point partialSince_;  ///< when the incomplete message began
  DateTime identSentAt_ = 0;        ///< the identification request `identDeadline_` is for
  Clock::time_point identDeadline_ = Clock::time_point::max();  ///< the terminal must be identified by then
  Clock::time_point armed_ = Clock::time_point::max();          ///< when `watch_` expires

  // What a snapshot shows besides the peer.
  const std::chrono::system_clock::time_point since_ = std::chrono::system_clock::now();
  std::string id_;  ///< the connection's identity as last published, under the list's lock
  std::atomic<std::chrono::system_clock::rep> lastMessage_{0};  ///< ticks; 0 before the first message
  std::atomic<std::uint64_t> records_{0};
};

}  // namespace telvaro
