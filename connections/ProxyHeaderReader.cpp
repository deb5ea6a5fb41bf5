/*
 * Reads a PROXY v2 header in a loop: each turn parses the bytes so far, then reads exactly as many
 * more as the parse asks for, racing that read against one deadline for the whole header.
 * SourceAddress turns the header's raw source bytes into text.
 */
#include "connections/ProxyHeaderReader.h"

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace telvaro {

asio::awaitable<ProxyHeaderRead> ReadProxyHeader(SessionSocket& socket) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto Await = asio::experimental::as_tuple(asio::use_awaitable);
  std::array<std::uint8_t, ProxyFixedSize + MaxProxyBody> header;
  std::size_t received = 0;
  // The timer is made once before the loop and never reset, so ProxyHeaderTimeout bounds the whole
  // header, not each read.
  SessionTimer deadline(socket.get_executor(), ProxyHeaderTimeout);
  ProxyHeaderRead out;
  for (;;) {
    // Parsing starts on zero bytes; `needed` then sizes the next read, so no byte after the header
    // is taken from the terminal's stream.
    const ProxyParse r = ParseProxyHeader(Bytes(header.data(), received));
    if (r.status == ProxyParse::Status::Bad) {
      out.outcome = ProxyHeaderRead::Outcome::Invalid;
      out.error = r.error;
      co_return out;
    }
    if (r.status == ProxyParse::Status::Complete) {
      out.outcome = ProxyHeaderRead::Outcome::Header;
      out.header = r.header;
      co_return out;
    }
    // The || operator cancels whichever wait loses; index 1 means the deadline came first.
    const auto read = co_await (socket.async_read_some(asio::buffer(header.data() + received, r.needed), Await) ||
                                deadline.async_wait(Await));
    if (read.index() == 1) {
      out.outcome = ProxyHeaderRead::Outcome::TimedOut;
      co_return out;
    }
    const auto [ec, n] = std::get<0>(read);
    if (ec) {
      // At end of stream `error` stays empty and the outcome stays the default Failed.
      if (ec != asio::error::eof) out.error = ec.message();
      co_return out;
    }
    received += n;
  }
}

std::string SourceAddress(const ProxyHeader& h) {
  if (h.family == ProxyHeader::Family::Inet) {
    asio::ip::address_v4::bytes_type a;
    // Only the first 4 or 16 bytes of `source` are copied; any family other than Inet is read as
    // IPv6.
    std::copy_n(h.source.begin(), a.size(), a.begin());
    return asio::ip::address_v4(a).to_string();
  }
  asio::ip::address_v6::bytes_type a;
  std::copy_n(h.source.begin(), a.size(), a.begin());
  return asio::ip::address_v6(a).to_string();
}

}  // namespace telvaro
