#pragma once
// The sessions one listener serves (what Asio's examples call the connection manager):
// added when accepted, removed at their end, all stopped at once, and read for a
// snapshot under the same lock. With a limit per address it also counts how many
// connections each address holds.

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "connections/RefusalLog.h"
#include "connections/TerminalInfo.h"

namespace telvaro {

class TerminalSession;

class SessionList {
 public:
  /// `maxPerAddress`: connections one address may hold (0: any number); refusals are
  /// reported through `refusals`, which outlives the list.
  SessionList(std::size_t maxPerAddress, RefusalLog& refusals);

  /// Adds `s`; false (and `s` is not added) once StopAll has run.
  bool Add(const std::shared_ptr<TerminalSession>& s);
  /// Removes `s` at the end of its end steps.
  void Remove(TerminalSession& s);

  /// Counts a connection of `address` when there is a limit; false, with a line, when
  /// the address already holds as many as allowed.
  bool Admit(const std::string& address);
  /// The end of a connection Admit counted.
  void Leave(const std::string& address) noexcept;

  /// Whether the listener still accepts; WaitUntilIdle waits for it to stop.
  void Listening(bool on);
  /// The listener accepts and StopAll has not run.
  bool Active() const;
  /// Stops every session and refuses new ones; false when it had run before.
  bool StopAll();
  /// Waits until every session has ended and the listener has stopped.
  void WaitUntilIdle();

  std::size_t Size() const;
  /// Every session, the longest connected first.
  std::vector<TerminalInfo> Snapshot() const;
  /// Guards what a snapshot reads of the sessions: each one's published ID and peer.
  std::mutex& Mutex() const noexcept { return mutex_; }

 private:
  const std::size_t maxPerAddress_;
  RefusalLog& refusals_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::shared_ptr<TerminalSession>> sessions_;  ///< the newest first
  std::unordered_map<std::string, std::size_t> perAddress_;
  bool listening_ = false;
  bool stopping_ = false;
};

}  // namespace telvaro
