#pragma once
// What one terminal connection does with the messages it receives, free of sockets:
// parse each message into a batch, pick the command to write after a batch, book the
// write, route the batches to the log and the queues, and announce the end. The
// session that owns the socket calls these steps and only carries out the I/O.
//
// Batches parsed while a command waits for its pause and write are held, in order,
// and routed together with the batch the command follows, right after its write.
//
// When terminals are identified, nothing of a connection is routed before its terminal
// has answered the challenge: its batches and its own announcements stay held (within
// MaxUnidentifiedRecords), the store hands it none of the terminal's tasks, and every
// message must carry the ID of its first. What was held is routed once the answer is
// accepted, and dropped with a line when it is refused, when too much is held, or when
// the connection ends first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connections/CommandClaims.h"
#include "queues/RecordQueue.h"
#include "queues/RecordSink.h"
#include "protocol/DownloadFiles.h"
#include "protocol/ParserContext.h"
#include "protocol/TerminalParser.h"
#include "base/OperatorLog.h"
#include "base/ServerMetrics.h"

namespace telvaro {

class ReadGate;

/// Records a connection holds before its terminal is identified, at most: a terminal
/// answers the challenge after a frame or two, and every record held costs about as much
/// as the connection itself. Past it, what is held is dropped.
inline constexpr std::size_t MaxUnidentifiedRecords = 1024;

/// What every connection of a listener shares, built once at start-up. Plain pointers:
/// the objects outlive it.
struct ConnectionEnv {
  OperatorLog* log = nullptr;          ///< operator log; must be set
  TaskStore* store = nullptr;          ///< the data module; null: no task store
  FileSink* files = nullptr;           ///< where received files go; must be set
  RecordQueue* mobiles = nullptr;      ///< database queue; must be set when toDatabase
  RecordQueue* toSend = nullptr;       ///< data-channel queue; null: records go to the stream only
  /// Record-stream queue: every record for the data channel also goes here; null: no stream.
  RecordQueue* toStream = nullptr;
  /// Takes every record for the data channel first, in arrival order (the record log);
  /// null: records live only in the queues.
  RecordSink* recordLog = nullptr;
  std::size_t streamQueueLimit = 1000000;  ///< records the stream queue holds at most
  std::chrono::milliseconds cmdDelay{2000};  ///< pause before every command write
  /// Longest hold of an incomplete message before the connection is closed; 0: never.
  std::chrono::milliseconds frameTimeout{std::chrono::minutes(5)};
  /// Longest wait for the answer to an identification request.
  std::chrono::milliseconds identifyLimit{std::chrono::seconds(30)};
  bool toDatabase = true;              ///< data-frame records go to the database queue
  bool proxyProtocol = false;          ///< every connection starts with a PROXY v2 header
  std::size_t queueLimit = 1000000;    ///< records the database queue holds at most
  /// What the parsers read; terminals are identified when it holds a key table.
  ParserContext parser;
  /// The log line of every record; shared with the lines that are rendered later.
  std::shared_ptr<const RenderOptions> render = std::make_shared<const RenderOptions>();
  ServerMetrics* metrics = nullptr;    ///< counts traffic when set
  /// Shared by every connection of the process; null: nothing keeps two connections
  /// of one terminal from holding a command at once.
  CommandClaims* claims = nullptr;

  // The listener's limits and its reader backpressure.
  /// Longest write of one command to a terminal; past it the connection is closed and
  /// the command stays queued.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};
  /// Connections one address may hold at once (the PROXY header's address behind a
  /// balancer); 0: any number.
  std::size_t maxConnectionsPerAddress = 0;
  /// With proxyProtocol, the only peers whose PROXY headers are taken (IP addresses).
  std::vector<std::string> proxyFrom{"127.0.0.1", "::1"};
  /// Closed by a slow consumer: connections read no more input until it opens; null: never closed.
  ReadGate* gate = nullptr;
};

class TerminalConnection {
 public:
  TerminalConnection(const ConnectionEnv& env, std::string peer);
  /// Releases the terminal it held in the task store, if End() did not.
  ~TerminalConnection();
  TerminalConnection(const TerminalConnection&) = delete;
  TerminalConnection& operator=(const TerminalConnection&) = delete;

  /// Parses one complete message into a batch held for routing. False when the
  /// connection must end: the message yielded no record, an identification request
  /// went unanswered too long, the terminal is black-listed, or (when identifying) the
  /// message names another terminal than the first; nothing is held then. After a
  /// handshake, when identifying, queues the identification request. Errors of the
  /// stores inside the parser pass to the caller.
  bool Parse(FramedMessage message);

  /// The command to write after the newest batch, if any; a failure is logged. While
  /// another connection of the terminal has a command in flight, only this
  /// connection's own pending replies. A command fetched is concluded by exactly one
  /// of the three calls below, or by End().
  std::optional<Command> FetchCommand();
  /// Bookkeeping after `cmd` was written whole: removes it and announces it.
  void CommandWritten(const Command& cmd);
  /// Logs a failed write; `cmd` stays queued and is fetched again after the next batch.
  void CommandFailed(const Command& cmd, std::string_view error);
  /// The fetched command was not written (the connection ended first); it stays queued.
  void CommandNotWritten() noexcept;

  /// Routes every held batch, oldest first, and empties the hold; before the terminal
  /// is identified, keeps them held instead. False when the terminal was refused
  /// (identification rejected): the records after the refusal, and before it when the
  /// terminal was not identified yet, are dropped and the connection must end.
  bool Route();

  /// Records parsed and not yet routed.
  std::size_t HeldRecords() const noexcept { return heldRecords_; }
  /// When the outstanding identification request was made (local time); 0: none.
  DateTime IdentificationSentAt() const noexcept { return Identifying() && parser_ ? parser_->IdentSentAt : 0; }
  /// True from the first message of a connection that must identify its terminal until
  /// the terminal is identified.
  bool AwaitsIdentification() const noexcept { return !Trusted() && parser_; }

  /// The end-of-connection announcement: the log line and the disconnection record;
  /// a command fetched and not concluded is given back, and the task store is told the
  /// terminal is no longer held here.
  void End();

  /// Frees the batches' storage, and the pending commands' once none is left, while the
  /// connection is idle.
  void ReleaseIdle() noexcept;

  /// The `ID` of the first record of the latest batch; empty before the first.
  const std::string& Identity() const noexcept { return identity_; }
  const std::string& Peer() const noexcept { return peer_; }
  const ConnectionEnv& Env() const noexcept { return env_; }
  /// The terminal's own address, when a balancer relays the connection.
  void SetPeer(std::string peer) { peer_ = std::move(peer); }
  /// The connection's parser, made at its first use.
  TerminalParser& Parser();

 private:
  /// The records of one message and its parse result, or the connection's own records
  /// (code OwnRecords) held before identification.
  struct Batch {
    std::vector<TerminalRecord> records;
    int code = BAD_PACKET;
  };
  /// The code of a batch of the connection's own announcements.
  static constexpr int OwnRecords = -1;
  /// What the batches held before identification say of it.
  enum class Identification { Pending, Accepted, Refused };

  bool Identifying() const noexcept;
  /// Whether its records may be routed: the terminal is identified, or need not be.
  bool Trusted() const noexcept { return !Identifying() || identified_; }
  /// The first answer to the challenge among the batches held since the last Route;
  /// `refusal` is set to the refusing record.
  Identification Outcome(const TerminalRecord*& refusal) const noexcept;
  /// Drops every held record of an unidentified connection, with a line saying `why`.
  void DropUnidentified(std::string_view why);
  /// Queues a record of the connection's own for the data channel and the stream.
  void Announce(const TerminalRecord& m);
  /// Tells the task store this connection now serves `identity_` instead of `heldId_`.
  void HoldIdentity();
  void ReleaseHeld() noexcept;
  /// At the end: a command fetched and not concluded goes back, and the terminal is released.
  void LetGo() noexcept;
  /// Lets other connections of the terminal fetch commands again.
  void Unclaim() noexcept;
  /// Whether the store's tasks of `commandFor_` are this connection's to take, delete
  /// and give back: it holds the claim, or nothing is claimed in this process.
  bool OwnsTasks() const noexcept;
  void Log(std::string line) const { env_.log->Append(std::move(line)); }
  void SendToUserMessage(std::int32_t code, std::int32_t value, std::string_view devId);
  /// The queues a batch of adds found empty, each woken once the adds are done.
  struct Wakes {
    bool mobiles = false, toSend = false, toStream = false;
  };
  /// Routes one batch; false at a refusal.
  bool RouteBatch(const Batch& batch, Wakes& wakes);
  /// Drops the newest batch, keeping its storage for the next.
  void DropNewest() noexcept;
  void ClearHeld() noexcept;

  const ConnectionEnv& env_;
  /// Made at the first message: a connection that never sends one needs none.
  std::unique_ptr<TerminalParser> parser_;
  std::vector<Batch> held_;         ///< parsed, not yet routed, oldest first
  std::size_t heldRecords_ = 0;
  std::vector<TerminalRecord> spare_;    ///< a routed batch's storage, reused by the next
  std::string commandFor_;          ///< ID of the first record of the batch the command follows
  /// Batches at the front of `held_` that a Route kept for identification; the
  /// connection's own announcements go after them.
  std::uint32_t waiting_ = 0;
  bool claimed_ = false;            ///< this connection holds the claim on `commandFor_`
  bool identified_ = false;         ///< its terminal answered the challenge
  std::string identity_;
  std::string heldId_;  ///< the ID held in the task store; empty: none
  std::string peer_;
};

}  // namespace telvaro
