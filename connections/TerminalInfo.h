#pragma once
// One terminal connection as a snapshot of the listener shows it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace telvaro {

struct TerminalInfo {
  std::string id;          ///< the ID of its latest message; "" before its first
  std::string peer;        ///< the peer's address
  std::uint16_t port = 0;  ///< the peer's port
  std::chrono::system_clock::time_point connectedSince;
  std::optional<std::chrono::system_clock::time_point> lastMessage;  ///< none before the first
  std::uint64_t records = 0;  ///< records received
};

}  // namespace telvaro
