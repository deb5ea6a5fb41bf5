#pragma once
// Writing a whole buffer to a terminal's socket before a deadline.

#include <asio.hpp>
#include <string_view>
#include <system_error>

#include "connections/SessionSocket.h"

namespace telvaro {

/// Writes `bytes` whole: straight from here while the socket takes them, waiting for
/// room otherwise, until `deadline` expires. The write's error, or
/// asio::error::timed_out.
asio::awaitable<std::error_code> WriteBeforeDeadline(SessionSocket& socket, SessionTimer& deadline,
                                                     std::string_view bytes);

}  // namespace telvaro
