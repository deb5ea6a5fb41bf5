#include "admin/HttpSession.h"

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "admin/EventStream.h"

namespace telvaro {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;
using net::awaitable;
using net::use_awaitable;

/// The longest request head (request line and headers together); it bounds the number
/// of headers too.
constexpr std::uint32_t HeaderLimit = 16 * 1024;
/// A request from its first byte to its last, the TLS handshake included.
constexpr auto RequestDeadline = 10s;
/// The wait for the first byte of a request, on a new connection or one kept alive.
constexpr auto IdleDeadline = 5s;
/// One answer's write, and each write of an event stream.
constexpr auto WriteDeadline = 10s;
/// The closing exchange of a TLS connection.
constexpr auto ShutdownDeadline = 1s;
/// An answer given before a request's body was read is followed by reading (and
/// dropping) at most this much of what the client still sends, so that closing does
/// not reset the connection under the answer.
constexpr auto LingerDeadline = 2s;
constexpr std::size_t LingerBytes = 1 << 20;
/// A comment line on an event stream that has had nothing to send for this long, so
/// that a viewer that went away is noticed.
constexpr auto EventPing = 15s;
/// Bytes asked for by the read that waits for a request.
constexpr std::size_t ReadChunk = 4096;

/// The redirect that turns a failure into an error code instead of an exception.
auto Into(error_code& ec) { return net::redirect_error(use_awaitable, ec); }

/// `handler`'s answer, or a 500 with the reason when it throws.
HttpResponse Answered(const HttpHandler& handler, const HttpRequest& req) {
  try {
    return handler(req);
  } catch (const std::exception& e) {
    return JsonError(500, std::string("internal error: ") + e.what());
  } catch (...) {
    return JsonError(500, "internal error");
  }
}

/// Runs `handler` on the pool and completes on `ex` with its answer; with a 503 at
/// once when the pool's queue is full.
template <class Token>
auto AsyncAnswer(WorkerPool& pool, net::any_io_executor ex, const HttpHandler* handler, HttpRequest req,
                 Token&& token) {
  return net::async_initiate<Token, void(HttpResponse)>(
      [&pool, ex, handler](auto done, HttpRequest req) {
        auto shared = std::make_shared<std::decay_t<decltype(done)>>(std::move(done));
        auto request = std::make_shared<HttpRequest>(std::move(req));
        const bool queued = pool.TryPost([shared, ex, handler, request] {
          net::post(ex, [shared, answer = Answered(*handler, *request)]() mutable {
            std::move (*shared)(std::move(answer));
          });
        });
        if (!queued)
          net::post(ex, [shared]() mutable {
            std::move (*shared)(JsonError(503, "too many requests are waiting; try again shortly"));
          });
      },
      token, std::move(req));
}

/// The answer to a request head that could not be read; none when the connection just
/// ends (closed, reset, past its deadline).
std::optional<HttpResponse> HeadError(const error_code& ec, std::size_t maxBody) {
  if (ec == bhttp::error::header_limit)
    return JsonError(431, fmt::format("the request head is longer than {} bytes", HeaderLimit));
  if (ec == bhttp::error::body_limit)
    return JsonError(413, fmt::format("the request body is longer than {} bytes", maxBody));
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
    return JsonError(400, "malformed request: " + ec.message());
  return std::nullopt;
}

template <bool Tls>
class Session final : public Connection, public std::enable_shared_from_this<Session<Tls>> {
  using Stream = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  Session(net::ip::tcp::socket socket, std::string address, SessionHost& host)
      : Connection(std::move(address)),
        host_(host),
        tls_(Tls ? host.tls->Current() : nullptr),
        stream_(MakeStream(std::move(socket))),
        wake_(Tcp().get_executor()) {}

  void Close() override {
    closing_ = true;
    Tcp().close();
    wake_.cancel();
    if (viewer_) viewer_->Disarm();
  }

  awaitable<void> Run() {
    try {
      bool open = true;
      if constexpr (Tls) open = co_await Handshake();
      while (open && !closing_) {
        const bool next = co_await NextRequest();
        if (!next) break;
        open = co_await Serve();
      }
    } catch (const std::exception&) {
      // A failed write or read: the connection ends.
    }
    if (viewer_) viewer_->Disarm();
    host_.limits.Ended(*this);
    Tcp().close();
  }

 private:
  Stream MakeStream(net::ip::tcp::socket socket) {
    if constexpr (Tls) return Stream(beast::tcp_stream(std::move(socket)), *tls_);
    else return Stream(std::move(socket));
  }
  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

  /// Tells TLS from plain HTTP and shakes hands; false when the connection ends.
  awaitable<bool> Handshake() {
    error_code ec;
    Tcp().expires_after(IdleDeadline);
    const bool tls = co_await beast::async_detect_ssl(Tcp(), buffer_, Into(ec));
    if (ec) co_return false;
    SetIdle(false);
    if (!tls) {
      bhttp::response<bhttp::string_body> refusal{bhttp::status::bad_request, 11};
      refusal.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      refusal.set("X-Content-Type-Options", "nosniff");
      refusal.keep_alive(false);
      refusal.body() = "This port speaks HTTPS only: use https://.\n";
      refusal.prepare_payload();
      Tcp().expires_after(WriteDeadline);
      co_await bhttp::async_write(Tcp(), refusal, Into(ec));
      if (!ec) co_await LingerPlain();
      co_return false;
    }
    Tcp().expires_after(RequestDeadline);
    const std::size_t used =
        co_await stream_.async_handshake(net::ssl::stream_base::server, buffer_.data(), Into(ec));
    if (ec) co_return false;
    buffer_.consume(used);
    co_return true;
  }

  /// Waits for the first byte of the next request; false when the connection ends.
  awaitable<bool> NextRequest() {
    SetIdle(true);
    if (buffer_.size() == 0) {
      error_code ec;
      Tcp().expires_after(IdleDeadline);
      const std::size_t n = co_await stream_.async_read_some(buffer_.prepare(ReadChunk), Into(ec));
      if (ec) co_return false;
      buffer_.commit(n);
    }
    SetIdle(false);
    Tcp().expires_after(RequestDeadline);
    co_return true;
  }

  /// Reads one request and answers it; whether the connection stays open.
  awaitable<bool> Serve() {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(HeaderLimit);
    parser.body_limit(host_.maxBody);
    error_code ec;
    co_await bhttp::async_read_header(stream_, buffer_, parser, Into(ec));
    if (ec) {
      std::optional<HttpResponse> error = HeadError(ec, host_.maxBody);
      if (!error || closing_) co_return false;
      co_await Answer(*error, 11, false, false, true);
      co_return false;
    }
    const auto& head = parser.get();
    const std::string method(head.method_string());
    const bool isHead = head.method() == bhttp::verb::head;
    const std::string_view target = head.target();
    const std::size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);

    RouteMatch match = host_.routes.Find(method, path);
    std::optional<HttpResponse> refusal = std::move(match.error);
    if (!refusal) refusal = host_.access.Refusal(*match.route, method, head[bhttp::field::authorization], Address());
    if (refusal) {
      const bool open = co_await Answer(*refusal, head.version(), isHead, head.keep_alive(), !parser.is_done());
      co_return open;
    }

    if (!parser.is_done()) {
      if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> go{bhttp::status::continue_, head.version()};
        co_await bhttp::async_write(stream_, go, Into(ec));
        if (ec) co_return false;
      }
      co_await bhttp::async_read(stream_, buffer_, parser, Into(ec));
      if (ec) {
        std::optional<HttpResponse> error = HeadError(ec, host_.maxBody);
        if (!error || closing_) co_return false;
        co_await Answer(*error, head.version(), isHead, false, true);
        co_return false;
      }
    }

    HttpRequest req;
    req.method = method;
    req.path = std::string(path);
    req.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    req.params = std::move(match.params);
    for (const auto& field : head) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.peer = Address();
    const bool keepAlive = head.keep_alive();
    const unsigned version = head.version();
    req.body = std::move(parser.get().body());

    const Route& route = *match.route;
    // No co_await inside a conditional expression or a return: gcc 12 mishandles the
    // temporaries there.
    HttpResponse answer;
    if (route.RunsOnIoThread()) answer = Answered(route.Handler(), req);
    else answer = co_await AsyncAnswer(host_.pool, Tcp().get_executor(), &route.Handler(), std::move(req), use_awaitable);
    if (closing_) co_return false;
    const bool open = co_await Answer(answer, version, isHead, keepAlive, false);
    co_return open;
  }

  /// Writes `res`; whether the connection stays open. `unread`: the request's body was
  /// not read, so the connection closes after the answer.
  awaitable<bool> Answer(HttpResponse& res, unsigned version, bool isHead, bool keepAlive, bool unread) {
    keepAlive = keepAlive && !unread && !res.events;
    error_code ec;
    Tcp().expires_after(WriteDeadline);
    if (res.events) {
      co_await Events(res, version);
      co_return false;
    }
    if (isHead) {
      bhttp::response<bhttp::empty_body> msg;
      Decorate(msg, res, version, keepAlive);
      msg.content_length(res.file ? res.fileSize : res.body.size());
      co_await bhttp::async_write(stream_, msg, Into(ec));
    } else if (res.file) {
      bhttp::response<bhttp::file_body> msg;
      Decorate(msg, res, version, keepAlive);
      beast::file file;
      file.native_handle(res.file->Release());
      msg.body().reset(std::move(file), ec);
      if (ec) co_return false;
      msg.prepare_payload();
      co_await bhttp::async_write(stream_, msg, Into(ec));
    } else {
      bhttp::response<bhttp::string_body> msg;
      Decorate(msg, res, version, keepAlive);
      msg.body() = std::move(res.body);
      msg.prepare_payload();
      co_await bhttp::async_write(stream_, msg, Into(ec));
    }
    if (ec) co_return false;
    if (unread) {
      if constexpr (Tls) co_await Linger();
      else co_await LingerPlain();
      co_return false;
    }
    if (!keepAlive) {
      co_await Shutdown();
      co_return false;
    }
    co_return true;
  }

  template <class Message>
  static void Decorate(Message& msg, const HttpResponse& res, unsigned version, bool keepAlive) {
    msg.version(version);
    msg.result(res.status);
    msg.keep_alive(keepAlive);
    if (!res.contentType.empty()) msg.set(bhttp::field::content_type, res.contentType);
    msg.set("X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : res.headers) msg.set(name, value);
  }

  /// Writes the head of an event stream, then its events as they come, until the viewer
  /// is cut, the connection fails or the server closes it.
  awaitable<void> Events(HttpResponse& res, unsigned version) {
    viewer_ = std::move(res.events);
    bhttp::response<bhttp::empty_body> msg;
    res.contentType = "text/event-stream";
    res.SetHeader("Cache-Control", "no-cache");
    Decorate(msg, res, version, false);
    error_code ec;
    co_await bhttp::async_write(stream_, msg, Into(ec));
    if (ec) co_return;
    viewer_->OnReady([weak = this->weak_from_this(), ex = Tcp().get_executor()] {
      net::post(ex, [weak] {
        if (const auto self = weak.lock()) self->wake_.cancel();
      });
    });
    constexpr std::string_view Ping = ": ping\n\n";
    while (!closing_) {
      EventViewer::Batch batch = viewer_->Take();
      if (batch.events.empty()) {
        wake_.expires_after(EventPing);
        co_await wake_.async_wait(Into(ec));
        if (closing_) break;
        if (ec) continue;  // woken: events wait
        Tcp().expires_after(WriteDeadline);
        co_await net::async_write(stream_, net::buffer(Ping), Into(ec));
        if (ec) break;
        continue;
      }
      std::vector<net::const_buffer> buffers;
      buffers.reserve(batch.events.size());
      for (const auto& e : batch.events) buffers.push_back(net::buffer(*e));
      Tcp().expires_after(WriteDeadline);
      co_await net::async_write(stream_, buffers, Into(ec));
      if (ec || batch.last) break;
    }
    viewer_->Disarm();
    if (!closing_ && !ec) co_await Shutdown();
  }

  /// Reads and drops what the client still sends, within bounds, then closes.
  awaitable<void> Linger() {
    error_code ec;
    Tcp().expires_after(LingerDeadline);
    std::size_t dropped = 0;
    std::array<char, 4096> sink;
    while (dropped < LingerBytes && !closing_) {
      const std::size_t n = co_await stream_.async_read_some(net::buffer(sink), Into(ec));
      if (ec) break;
      dropped += n;
    }
    co_await Shutdown();
  }

  /// Linger on the plain connection below TLS (or without it): our side is shut first,
  /// so that the client sees the end.
  awaitable<void> LingerPlain() {
    error_code ec;
    Tcp().socket().shutdown(net::socket_base::shutdown_send, ec);
    Tcp().expires_after(LingerDeadline);
    std::size_t dropped = 0;
    std::array<char, 4096> sink;
    while (dropped < LingerBytes && !closing_) {
      const std::size_t n = co_await Tcp().async_read_some(net::buffer(sink), Into(ec));
      if (ec) break;
      dropped += n;
    }
    Tcp().close();
  }

  awaitable<void> Shutdown() {
    error_code ec;
    if constexpr (Tls) {
      Tcp().expires_after(ShutdownDeadline);
      co_await stream_.async_shutdown(Into(ec));
    } else {
      Tcp().socket().shutdown(net::socket_base::shutdown_send, ec);
    }
    Tcp().close();
  }

  SessionHost& host_;
  std::shared_ptr<net::ssl::context> tls_;  ///< before the stream, which uses it
  Stream stream_;
  beast::flat_buffer buffer_;
  net::steady_timer wake_;  ///< an event stream's wait for events
  std::shared_ptr<EventViewer> viewer_;
  bool closing_ = false;
};

}  // namespace

void StartSession(net::ip::tcp::socket socket, SessionHost& host) {
  error_code ec;
  const net::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  net::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  const net::any_io_executor ex = socket.get_executor();
  if (host.tls) {
    auto s = std::make_shared<Session<true>>(std::move(socket), address.to_string(), host);
    if (host.limits.Admit(s)) net::co_spawn(ex, [s] { return s->Run(); }, net::detached);
  } else {
    auto s = std::make_shared<Session<false>>(std::move(socket), address.to_string(), host);
    if (host.limits.Admit(s)) net::co_spawn(ex, [s] { return s->Run(); }, net::detached);
  }
}

}  // namespace telvaro
