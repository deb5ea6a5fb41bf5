#pragma once
// The endpoint's bounds on connections: in total and per peer address. A connection
// that waits idle for a request (a new one, or one kept alive) gives way: when a bound
// is reached, the oldest idle connection within it is closed to make room, so that
// silent connections cannot keep a health check out. Used on the I/O thread only.

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace telvaro {

/// A connection as the bounds see it.
class Connection {
 public:
  explicit Connection(std::string address) : address_(std::move(address)) {}
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Ends the connection at once: its socket closes and its work ends soon after.
  virtual void Close() = 0;

  const std::string& Address() const noexcept { return address_; }
  /// True while the connection waits for the first byte of a request.
  bool Idle() const noexcept { return idle_; }
  void SetIdle(bool idle) noexcept { idle_ = idle; }

 private:
  friend class ConnectionLimits;
  std::string address_;
  bool idle_ = true;
  bool counted_ = false;
  std::list<std::weak_ptr<Connection>>::iterator place_;
};

class ConnectionLimits {
 public:
  ConnectionLimits(std::size_t total, std::size_t perAddress) : total_(total), perAddress_(perAddress) {}

  /// Counts `c` when there is room for it, closing the oldest idle connection (of the
  /// same address when that bound is the one reached) where that makes room; false
  /// when there is none.
  bool Admit(const std::shared_ptr<Connection>& c);
  /// No longer counts `c`. Idempotent.
  void Ended(Connection& c);
  /// Closes every connection counted.
  void CloseAll();

  std::size_t Count() const noexcept { return connections_.size(); }

 private:
  /// Closes the oldest idle connection, of `address` unless it is empty; false when
  /// there is none.
  bool Evict(const std::string& address);

  const std::size_t total_;
  const std::size_t perAddress_;
  std::list<std::weak_ptr<Connection>> connections_;  ///< oldest first
  std::unordered_map<std::string, std::size_t> byAddress_;
};

}  // namespace telvaro
