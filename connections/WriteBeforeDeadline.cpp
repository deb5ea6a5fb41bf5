/*
 * Writes the whole buffer with non-blocking write_some calls. Only when the socket takes nothing
 * more does it suspend, racing writability against the caller's deadline timer. The deadline is
 * armed by the caller and spans every wait of the write.
 */
#include "connections/WriteBeforeDeadline.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace telvaro {

asio::awaitable<std::error_code> WriteBeforeDeadline(SessionSocket& socket, SessionTimer& deadline,
                                                     std::string_view bytes) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto Await = asio::experimental::as_tuple(asio::use_awaitable);
  std::error_code ec;
  // A partial write advances `done` and loops. A hard error ends the loop with that error.
  for (std::size_t done = 0; done < bytes.size() && !ec;) {
    done += socket.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      const auto ready =
          co_await (socket.async_wait(asio::ip::tcp::socket::wait_write, Await) || deadline.async_wait(Await));
      // Index 1 means the timer finished first, and the socket wait is cancelled by the ||
      // operator.
      if (ready.index() == 1) co_return asio::error::timed_out;
      // A clean wait clears `ec`, so write_some runs again; a failed wait ends the loop with its
      // error.
      ec = std::get<0>(std::get<0>(ready));
    }
  }
  co_return ec;
}

}  // namespace telvaro
