/*
 * Holds a connection's pending commands and chooses the next command to send. Pending replies come
 * before tasks fetched from the store. The identification key row is drawn at random when the
 * parser is constructed.
 */
#include "protocol/ParserBase.h"

#include <algorithm>
#include <random>

namespace telvaro {
namespace {

int RandomKey() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 28)(gen);
}

}  // namespace

ParserBase::ParserBase(const ParserContext& context, TaskStore* store)
    : Key(RandomKey()), DBEvents(context.dbEvents), context_(context), store_(store) {}

bool ParserBase::IsForDB(std::uint8_t ev) const noexcept {
  return std::find(DBEvents.begin(), DBEvents.end(), ev) != DBEvents.end();
}

std::optional<Command> ParserBase::PendingCommand() const {
  if (Commands.empty()) return std::nullopt;
  return Commands.front();
}

std::optional<Command> ParserBase::GetCommandIfExist(const TerminalRecord& mobile) {
  if (std::optional<Command> pending = PendingCommand()) return pending;
  // Handshake records never fetch store tasks, and nothing is fetched when there is no store.
  if (mobile.Rec.Event == evHandshake || !store_) return std::nullopt;
  TaskBlock block = store_->GetFirstTaskBlock(mobile.Rec.ID.view());
  // BLK_NUM is -1 when the store handed out no task.
  if (block.BLK_NUM <= 0) return std::nullopt;
  Command cmd;
  // Tasks over 255 bytes do not fit the CMD field, so they go in LongPart, which WireBytes uses
  // when CMD is empty.
  if (block.CMD.size() > 255) cmd.LongPart = std::move(block.CMD);
  else cmd.Rec.CMD.assign(block.CMD);
  cmd.Rec.UID.assign(mobile.Rec.ID.view());
  return cmd;
}

void ParserBase::DelCommand() noexcept {
  if (!Commands.empty()) Commands.erase(Commands.begin());
}

int ParserBase::CommandsCount(std::string_view id) {
  const int stored = store_ ? store_->CountCommandsFor(id) : 0;
  // Includes pending replies, such as the handshake's "OK", alongside the stored tasks.
  return stored + static_cast<int>(Commands.size());
}

}  // namespace telvaro
