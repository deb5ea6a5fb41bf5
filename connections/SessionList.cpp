/*
 * Keeps a listener's sessions in a list, newest at the front, with each session holding its own
 * list iterator so Remove needs no search. One mutex guards the list, the per-address counts and
 * both flags; the condition variable wakes WaitUntilIdle when a session leaves or listening
 * changes. Each successful Admit needs one Leave.
 */
#include "connections/SessionList.h"

#include <utility>

#include "connections/TerminalSession.h"

namespace telvaro {

SessionList::SessionList(std::size_t maxPerAddress, RefusalLog& refusals)
    : maxPerAddress_(maxPerAddress), refusals_(refusals) {}

bool SessionList::Add(const std::shared_ptr<TerminalSession>& s) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  sessions_.push_front(s);
  // A std::list iterator stays valid while other entries come and go; Remove erases through it, so
  // it needs a session that Add accepted.
  s->entry_ = sessions_.begin();
  return true;
}

void SessionList::Remove(TerminalSession& s) {
  std::lock_guard lock(mutex_);
  sessions_.erase(s.entry_);
  changed_.notify_all();
}

bool SessionList::Admit(const std::string& address) {
  if (maxPerAddress_ == 0) return true;
  std::size_t held = 0;
  {
    std::lock_guard lock(mutex_);
    // operator[] starts a new address at zero, so its first connection is admitted.
    std::size_t& count = perAddress_[address];
    if (count < maxPerAddress_) {
      ++count;
      return true;
    }
    held = count;
  }
  refusals_.Refused("Connection from " + address + " refused: MaxConnectionsPerAddress (" + std::to_string(held) +
                    ") reached");
  return false;
}

void SessionList::Leave(const std::string& address) noexcept {
  if (maxPerAddress_ == 0) return;
  std::lock_guard lock(mutex_);
  // Erasing at zero keeps the map to addresses that hold connections; an unknown address is
  // ignored.
  if (const auto it = perAddress_.find(address); it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

void SessionList::Listening(bool on) {
  std::lock_guard lock(mutex_);
  listening_ = on;
  changed_.notify_all();
}

bool SessionList::Active() const {
  std::lock_guard lock(mutex_);
  return listening_ && !stopping_;
}

bool SessionList::StopAll() {
  std::lock_guard lock(mutex_);
  // A second call returns false without stopping the sessions again; Add refuses from here on.
  if (std::exchange(stopping_, true)) return false;
  for (const auto& s : sessions_) s->Stop();
  return true;
}

void SessionList::WaitUntilIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return sessions_.empty() && !listening_; });
}

std::size_t SessionList::Size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::vector<TerminalInfo> SessionList::Snapshot() const {
  std::vector<TerminalInfo> out;
  std::lock_guard lock(mutex_);
  out.reserve(sessions_.size());
  // Walking backwards gives the oldest first, since Add pushes to the front.
  for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it) out.push_back((*it)->Info());
  return out;
}

}  // namespace telvaro
