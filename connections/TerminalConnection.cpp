#include "connections/TerminalConnection.h"

#include <exception>

#include "records/RecordLine.h"
#include "records/Text.h"

namespace telvaro {
namespace {

/// A record the connection makes itself.
TerminalRecord OwnRecord(std::int32_t code, std::int32_t value, std::string_view devId) {
  TerminalRecord m;
  m.Rec.Event = code;
  m.Rec.EventValue = value;
  m.Rec.ID.assign(devId);
  return m;
}

}  // namespace

TerminalConnection::TerminalConnection(const ConnectionEnv& env, std::string peer)
    : env_(env), peer_(std::move(peer)) {}

TerminalConnection::~TerminalConnection() { LetGo(); }

bool TerminalConnection::Parse(FramedMessage message) {
  const double limitDays = std::chrono::duration<double>(env_.identifyLimit).count() / 86400.0;
  if (IdentificationSentAt() != 0 && NowLocal() - parser_->IdentSentAt > limitDays) return false;
  const bool first = !parser_;
  TerminalParser& parser = Parser();
  Batch& batch = held_.emplace_back();
  batch.records.swap(spare_);
  try {
    batch.code = parser.ParseMessage(message, batch.records);
  } catch (...) {
    DropNewest();
    throw;
  }
  if (batch.records.empty()) {
    DropNewest();
    return false;
  }
  // Marked here, so that the log and the stream take the records as they are.
  if (batch.code == PACKET_D)
    for (TerminalRecord& m : batch.records) m.dataFrame = true;

  const std::string_view id = batch.records.front().Rec.ID.view();
  if (Identifying() && !first && id != identity_) {
    // The challenge is answered for the connection's first ID; another one is not
    // identified by it.
    Log(DisplayText(id) + ": not the terminal " + DisplayText(identity_) + " of this connection. Connection refused");
    DropNewest();
    return false;
  }
  if (id != identity_) {
    identity_.assign(id);
    // Checked whenever the identity changes, so a terminal cannot switch to a
    // black-listed ID after its first message.
    if (env_.parser.IDInBlackList(identity_)) {
      Log(DisplayText(identity_) + ": Black listed. Connection refused");
      DropNewest();
      return false;
    }
    if (Trusted()) HoldIdentity();
  }
  heldRecords_ += batch.records.size();
  if (Identifying() && batch.code == PACKET_HANDSHAKE) {
    Log("Handshake from " + DisplayText(identity_));
    parser.IdentifyRequest(identity_);
  }
  return true;
}

std::optional<Command> TerminalConnection::FetchCommand() {
  const TerminalRecord& first = held_.back().records.front();
  try {
    if (claimed_) CommandNotWritten();  // a fetch the caller never concluded
    commandFor_.assign(first.Rec.ID.view());
    // Before the terminal is identified, none of its tasks go to this peer; the
    // connection's own replies (the handshake's, the challenge) do.
    if (!Trusted()) return Parser().PendingCommand();
    claimed_ = env_.claims && env_.claims->TryClaim(commandFor_);
    if (!OwnsTasks()) {
      // Another connection of the terminal has a command in flight. This connection's
      // own replies (to a handshake, say) still go: they are not the store's, and a
      // terminal must not wait for them on a connection it has left.
      return Parser().PendingCommand();
    }
    std::optional<Command> cmd = Parser().GetCommandIfExist(first);
    if (!cmd) Unclaim();
    return cmd;
  } catch (const std::exception& e) {
    // What the store may have handed out before it failed goes back.
    if (claimed_) CommandNotWritten();
    Log(std::string("Exception in getting command for device ") + e.what());
    return std::nullopt;
  }
}

void TerminalConnection::CommandWritten(const Command& cmd) {
  try {
    Parser().DelCommand();
    // Also after a batch led by an upload position: DelTask spares file blocks, and a
    // plain command written during an upload must not be written twice.
    if (env_.store && OwnsTasks()) env_.store->DelTask(commandFor_);
    Unclaim();
    const int count = Parser().CommandsCount(cmd.Rec.UID.view());
    Log("Command for " + DisplayText(cmd.Rec.UID.view()) + " sent. Commands in queue  " + std::to_string(count));
    SendToUserMessage(evCommandSent, count, commandFor_);
  } catch (const std::exception& e) {
    CommandFailed(cmd, e.what());
  }
}

void TerminalConnection::CommandFailed(const Command& cmd, std::string_view error) {
  CommandNotWritten();
  Log("Exception when sending a command to " + DisplayText(cmd.Rec.UID.view()) + " " + std::string(error));
}

void TerminalConnection::CommandNotWritten() noexcept {
  // Untaken, a task from the store cannot be taken for a written one by the DelTask
  // after the next write (a handshake reply on the terminal's next connection, say).
  if (env_.store && OwnsTasks()) env_.store->ReleaseTaken(commandFor_);
  Unclaim();
}

bool TerminalConnection::OwnsTasks() const noexcept { return Trusted() && (claimed_ || !env_.claims); }

void TerminalConnection::Unclaim() noexcept {
  if (!claimed_) return;
  env_.claims->Unclaim(commandFor_);
  claimed_ = false;
}

bool TerminalConnection::Route() {
  if (!Trusted()) {
    const TerminalRecord* refusal = nullptr;
    switch (Outcome(refusal)) {
      case Identification::Pending:
        waiting_ = static_cast<std::uint32_t>(held_.size());
        if (heldRecords_ > MaxUnidentifiedRecords)
          DropUnidentified("more than " + std::to_string(MaxUnidentifiedRecords) + " held");
        return true;
      case Identification::Refused:
        Log(DisplayText(refusal->Rec.ID.view()) + ": Wrong device. Connection refused");
        DropUnidentified("identification failed");
        return false;
      case Identification::Accepted:
        identified_ = true;
        HoldIdentity();
        break;
    }
  }
  bool accepted = true;
  Wakes wakes;
  for (const Batch& batch : held_) {
    accepted = RouteBatch(batch, wakes);
    if (!accepted) break;
  }
  // One wake-up per call, and only for a queue its consumer had emptied: the consumers
  // drain their whole queue on each, and a wake-up per record would only switch threads.
  if (wakes.mobiles) env_.mobiles->WakeConsumer();
  if (wakes.toSend) env_.toSend->WakeConsumer();
  if (wakes.toStream) env_.toStream->WakeConsumer();
  ClearHeld();
  return accepted;
}

TerminalConnection::Identification TerminalConnection::Outcome(const TerminalRecord*& refusal) const noexcept {
  for (std::size_t b = waiting_; b < held_.size(); ++b) {
    if (held_[b].code == OwnRecords) continue;
    for (const TerminalRecord& m : held_[b].records) {
      if (m.Rec.Event == evAuthorized) return Identification::Accepted;
      if (m.Rec.Event == evWrongDevice) {
        refusal = &m;
        return Identification::Refused;
      }
    }
  }
  return Identification::Pending;
}

void TerminalConnection::DropUnidentified(std::string_view why) {
  if (heldRecords_ > 0)
    Log(DisplayText(identity_) + ": " + std::to_string(heldRecords_) + " records dropped, not identified: " +
        std::string(why));
  ClearHeld();
}

bool TerminalConnection::RouteBatch(const Batch& batch, Wakes& wakes) {
  if (batch.code == OwnRecords) {
    for (const TerminalRecord& m : batch.records) Announce(m);
    return true;
  }
  constexpr auto Later = RecordQueue::Wake::Later;
  for (const TerminalRecord& m : batch.records) {
    const std::int32_t ev = m.Rec.Event;
    if (ev == evAuthorized) {
      Log(DisplayText(m.Rec.ID.view()) + ": Authorization OK");
      continue;
    }
    if (ev == evWrongDevice) {
      Log(DisplayText(m.Rec.ID.view()) + ": Wrong device. Connection refused");
      return false;
    }
    if (ev == evFileRecvEnd) {
      Log(DisplayText(m.Rec.ID.view()) + ": File received OK");
    } else if (ev == evTextAnswer) {
      Log(DisplayText(m.Rec.ID.view()) + ": Answer is " + DisplayText(m.Rec.ParamString.view()) + ";ID=" +
          std::to_string(m.Rec.EventValue));
    }
    if (env_.toDatabase && batch.code == PACKET_D) {
      try {
        // Past the limit the oldest records go; the database writer reports how many.
        if (env_.mobiles->AddBounded(m, env_.queueLimit, Later)) wakes.mobiles = true;
      } catch (const std::exception& e) {
        Log(std::string("Error writing to DB ") + e.what());
      }
    }
    AppendRecordLine(*env_.log, m, env_.render);
    try {
      if (env_.recordLog) env_.recordLog->Append(m);
      if (env_.toSend && env_.toSend->Add(m, Later)) wakes.toSend = true;
      // Past its limit the stream queue drops its oldest; the publisher reports how many.
      if (env_.toStream && env_.toStream->AddBounded(m, env_.streamQueueLimit, Later)) wakes.toStream = true;
    } catch (const std::exception&) {
      // A record the data channel cannot take is skipped; the others still go.
    }
  }
  return true;
}

void TerminalConnection::End() {
  LetGo();
  if (!Trusted()) DropUnidentified("the connection ended first");
  Log("Thread ended with " + peer_);
  try {
    // A connection never identified names no terminal in its end.
    Announce(OwnRecord(evDisconnect, 0, Trusted() ? std::string_view(identity_) : std::string_view()));
  } catch (const std::exception&) {
    // Only an allocation can fail here; the connection ends all the same.
  }
  ClearHeld();
}

TerminalParser& TerminalConnection::Parser() {
  if (!parser_) parser_ = std::make_unique<TerminalParser>(env_.parser, env_.store, *env_.files);
  return *parser_;
}

void TerminalConnection::ReleaseIdle() noexcept {
  if (!held_.empty()) return;
  held_.shrink_to_fit();
  std::vector<TerminalRecord>().swap(spare_);
  if (parser_ && parser_->Commands.empty()) std::vector<Command>().swap(parser_->Commands);
}

void TerminalConnection::DropNewest() noexcept {
  spare_ = std::move(held_.back().records);
  spare_.clear();
  held_.pop_back();
}

void TerminalConnection::ClearHeld() noexcept {
  if (!held_.empty()) {
    spare_ = std::move(held_.front().records);
    spare_.clear();
  }
  held_.clear();
  heldRecords_ = 0;
  waiting_ = 0;
}

bool TerminalConnection::Identifying() const noexcept { return env_.parser.keys != nullptr; }

void TerminalConnection::HoldIdentity() {
  if (!env_.store) return;
  ReleaseHeld();
  heldId_ = identity_;
  env_.store->Hold(heldId_);
}

void TerminalConnection::LetGo() noexcept {
  if (claimed_) CommandNotWritten();
  ReleaseHeld();
}

void TerminalConnection::ReleaseHeld() noexcept {
  if (heldId_.empty()) return;
  env_.store->Release(heldId_);
  heldId_.clear();
}

void TerminalConnection::SendToUserMessage(std::int32_t code, std::int32_t value, std::string_view devId) {
  TerminalRecord m = OwnRecord(code, value, devId);
  if (!Trusted()) {
    // Held with the batches, in front of those parsed since the last Route: the
    // command it announces followed the first of them.
    Batch own;
    own.records.push_back(std::move(m));
    own.code = OwnRecords;
    held_.insert(held_.begin() + waiting_, std::move(own));
    ++waiting_;
    ++heldRecords_;
    return;
  }
  Announce(m);
}

void TerminalConnection::Announce(const TerminalRecord& m) {
  if (env_.recordLog) env_.recordLog->Append(m);
  if (env_.toSend) env_.toSend->Add(m);
  if (env_.toStream) env_.toStream->AddBounded(m, env_.streamQueueLimit);
}

}  // namespace telvaro
