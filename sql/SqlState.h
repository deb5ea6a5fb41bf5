#pragma once
// SQLSTATE codes as the client libraries report them.

#include <string_view>

namespace telvaro {

/// True for the SQLSTATEs of a connection that broke or was ended by the server.
constexpr bool IsConnectionState(std::string_view s) noexcept {
  // 08xxx: connection exceptions; 57P01..57P03: the server shut down or is not yet
  // accepting connections; HYT00, HYT01: the query or connection time-out expired,
  // and the connection is in no known state after either.
  return s.starts_with("08") || s == "57P01" || s == "57P02" || s == "57P03" || s == "HYT00" || s == "HYT01";
}

}  // namespace telvaro
