/*
 * Keeps the bounds' state: a list of weak pointers, oldest first, and a count per address. Each
 * counted connection holds its own list position and a counted flag. With these, Ended removes it
 * in constant time and only once.
 */
#include "admin/ConnectionLimits.h"

namespace telvaro {

bool ConnectionLimits::Admit(const std::shared_ptr<Connection>& c) {
  const auto it = byAddress_.find(c->Address());
  // With perAddress 64 and 64 already open from one address, only an idle connection from that
  // same address may be closed; if there is none, the newcomer is refused.
  if (it != byAddress_.end() && it->second >= perAddress_ && !Evict(c->Address())) return false;
  if (connections_.size() >= total_ && !Evict({})) return false;
  c->place_ = connections_.insert(connections_.end(), c);
  c->counted_ = true;
  ++byAddress_[c->Address()];
  return true;
}

void ConnectionLimits::Ended(Connection& c) {
  if (!c.counted_) return;
  c.counted_ = false;
  connections_.erase(c.place_);
  const auto it = byAddress_.find(c.Address());
  // Counts that reach zero are erased, so the map holds only addresses that still have open
  // connections.
  if (it != byAddress_.end() && --it->second == 0) byAddress_.erase(it);
}

void ConnectionLimits::CloseAll() {
  while (!connections_.empty()) {
    const std::shared_ptr<Connection> c = connections_.front().lock();
    if (!c) {
      // Gone without ending here (its session was dropped): nothing to close.
      connections_.pop_front();
      continue;
    }
    // Ended runs first, so a Close that calls back into Ended finds the connection uncounted.
    // Ended also removes the front entry, which moves the loop on.
    Ended(*c);
    c->Close();
  }
  byAddress_.clear();
}

bool ConnectionLimits::Evict(const std::string& address) {
  for (const std::weak_ptr<Connection>& w : connections_) {
    const std::shared_ptr<Connection> c = w.lock();
    // Entries whose session is gone are skipped here, not removed.
    if (!c || !c->Idle() || (!address.empty() && c->Address() != address)) continue;
    Ended(*c);
    c->Close();
    return true;
  }
  return false;
}

}  // namespace telvaro
