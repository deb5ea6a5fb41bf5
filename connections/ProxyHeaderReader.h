#pragma once
// Reads the PROXY v2 header a balancer puts before the bytes of a terminal connection.

#include <asio.hpp>
#include <string>

#include "connections/SessionSocket.h"
#include "protocol/ProxyHeader.h"

namespace telvaro {

/// How long a balancer may take to send the PROXY header of a new connection.
inline constexpr auto ProxyHeaderTimeout = std::chrono::seconds(10);

/// What reading a PROXY header gave.
struct ProxyHeaderRead {
  enum class Outcome {
    Header,    ///< `header` is valid
    Invalid,   ///< the bytes are no valid header; `error` says why
    TimedOut,  ///< no whole header within ProxyHeaderTimeout
    Failed,    ///< the socket failed or ended; `error` is its reason, empty at its end
  };
  Outcome outcome = Outcome::Failed;
  ProxyHeader header;
  std::string error;
};

/// Reads the header from `socket`, never more bytes than the header needs: those after
/// it are the terminal's.
asio::awaitable<ProxyHeaderRead> ReadProxyHeader(SessionSocket& socket);

/// The source address of a header that relays one, as text.
std::string SourceAddress(const ProxyHeader& header);

}  // namespace telvaro
