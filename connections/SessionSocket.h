#pragma once
// The socket and timer types of a terminal session: every session's handlers run on a
// strand of its own, and its socket and timers name the strand's type rather than
// any_io_executor, which is larger, since every connection keeps them.

#include <asio.hpp>
#include <chrono>

namespace telvaro {

using SessionClock = std::chrono::steady_clock;
using SessionStrand = asio::strand<asio::io_context::executor_type>;
using SessionSocket = asio::basic_stream_socket<asio::ip::tcp, SessionStrand>;
using SessionTimer = asio::basic_waitable_timer<SessionClock, asio::wait_traits<SessionClock>, SessionStrand>;
static_assert(sizeof(SessionStrand) < sizeof(asio::any_io_executor));

}  // namespace telvaro
