/*
 * Runs the listener on a thread of its own that drives one io_context. Start resolves and binds
 * the address, spawns the accept coroutine and starts the thread. Each accepted socket goes to
 * StartSession with the shared SessionHost, whose ConnectionLimits decide admission. Stop has that
 * thread close everything, waits for it, then ends the loop and joins.
 */
#include "admin/HttpServer.h"

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "admin/Beast.h"
#include "admin/ConnectionLimits.h"
#include "admin/HttpSession.h"

namespace telvaro {
namespace {

/// Pause after an accept that failed (descriptors run out, say), so that it cannot spin.
constexpr auto AcceptPause = std::chrono::milliseconds(100);

}  // namespace

struct HttpServer::Impl {
  // options is declared first, so it is initialised before limits and host read it.
  Impl(const Router& routes, const AccessRule& access, WorkerPool& pool, const TlsCertificate* tls,
       HttpServerOptions o)
      : options(std::move(o)),
        limits(options.maxConnections, options.maxConnectionsPerAddress),
        host{routes, access, pool, limits, tls, options.maxBody} {}

  net::awaitable<void> Accept() {
    net::steady_timer pause(io);
    for (;;) {
      boost::system::error_code ec;
      net::ip::tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      // Closing the acceptor in Stop aborts the pending accept, which ends the coroutine.
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      // Other failures, such as running out of descriptors, wait AcceptPause before retrying; the
      // wait's own error is ignored.
      if (ec) {
        pause.expires_after(AcceptPause);
        co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      StartSession(std::move(socket), host);
    }
  }

  HttpServerOptions options;
  net::io_context io{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  net::ip::tcp::acceptor acceptor{io};
  ConnectionLimits limits;
  SessionHost host;
  std::thread thread;
  std::uint16_t port = 0;
};

HttpServer::HttpServer(const Router& routes, const AccessRule& access, WorkerPool& pool, const TlsCertificate* tls,
                       HttpServerOptions options)
    : impl_(std::make_unique<Impl>(routes, access, pool, tls, std::move(options))) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Start() {
  Impl& d = *impl_;
  boost::system::error_code ec;
  net::ip::tcp::resolver resolver(d.io);
  // passive lets an empty address resolve to the wildcard for listening, and numeric_service takes
  // the port as a number; only the first result is used.
  const auto found = resolver.resolve(d.options.address, std::to_string(d.options.port),
                                      net::ip::resolver_base::passive | net::ip::resolver_base::numeric_service, ec);
  if (ec) throw std::runtime_error(ec.message());
  if (found.empty()) throw std::runtime_error("the address resolves to nothing");
  const net::ip::tcp::endpoint at = found.begin()->endpoint();
  d.acceptor.open(at.protocol(), ec);
  // Another listener on the port must make this one fail; only a restart's lingering
  // sockets may share it.
  if (!ec) d.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) d.acceptor.bind(at, ec);
  if (!ec) d.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    // A partly set-up acceptor is closed before throwing, so that a failed Start leaves no open
    // socket.
    d.acceptor.close();
    throw std::runtime_error(ec.message());
  }
  // Read back from the socket, so that a requested port of 0 reports the port the system picked.
  d.port = d.acceptor.local_endpoint().port();
  // The guard keeps run() from returning for lack of work until Stop resets it.
  d.work.emplace(d.io.get_executor());
  net::co_spawn(d.io, [&d] { return d.Accept(); }, net::detached);
  d.thread = std::thread([&d] { d.io.run(); });
}

void HttpServer::Stop() {
  Impl& d = *impl_;
  // A server never started, or already stopped and joined, has no joinable thread, so repeated
  // calls return here.
  if (!d.thread.joinable()) return;
  // On the I/O thread, which owns the listener and the connections.
  std::promise<void> closed;
  // closed and d are captured by reference; the wait below keeps them alive until this lambda has
  // run on the I/O thread.
  net::post(d.io, [&d, &closed] {
    boost::system::error_code ec;
    d.acceptor.close(ec);
    d.limits.CloseAll();
    closed.set_value();
  });
  // Blocks until the listener and every admitted connection have been closed on the I/O thread.
  closed.get_future().wait();
  d.work.reset();
  // stop() ends run() even while handlers are still queued, and join then waits for the thread to
  // return.
  d.io.stop();
  d.thread.join();
}

std::uint16_t HttpServer::Port() const noexcept { return impl_->port; }

}  // namespace telvaro
