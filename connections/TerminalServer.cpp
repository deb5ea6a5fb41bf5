/*
 * Listens on one TCP port and gives each accepted socket to a TerminalSession, with all handlers
 * run by a pool of threads over one io_context. AcceptLoop is a coroutine on the acceptor's own
 * strand, and each socket is made on a fresh strand of its own, so no two handlers of one session
 * run at once. StartSession filters each peer by the PROXY source list or the per-address limit,
 * then registers the session in the shared SessionList, which also serves the counts and
 * snapshots. Stop closes the acceptor on its strand, waits for the sessions, then stops and joins
 * the threads.
 */
#include "connections/TerminalServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio.hpp>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "connections/RefusalLog.h"
#include "connections/SessionList.h"
#include "connections/TerminalSession.h"

namespace telvaro {
namespace {

using asio::ip::tcp;
using Socket = TerminalSession::Socket;

/// Pause after a refused accept (out of descriptors), so the listener never spins.
constexpr auto AcceptRetryPause = std::chrono::milliseconds(100);
/// Keep-alive timing: a dead link ends after about 4 minutes of silence.
constexpr int KeepIdleSeconds = 120;
constexpr int KeepIntervalSeconds = 30;
// A silent link is dropped after 120 s idle plus 4 probes 30 s apart: 120 + 4 × 30 = 240 s.
constexpr int KeepProbes = 4;

void EnableKeepAlive(Socket& socket) {
  std::error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  // Idle time, interval and probe count are set on the native descriptor, since asio offers no
  // options for them.
  const int fd = socket.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KeepIdleSeconds, sizeof KeepIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KeepIntervalSeconds, sizeof KeepIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KeepProbes, sizeof KeepProbes);
}

/// The addresses of `texts`; throws std::runtime_error naming one that is none.
std::vector<asio::ip::address> Addresses(const std::vector<std::string>& texts) {
  std::vector<asio::ip::address> out;
  for (const std::string& text : texts) {
    std::error_code ec;
    // Pushed before the check: on a bad text the throw discards `out` whole.
    out.push_back(asio::ip::make_address(text, ec));
    if (ec) throw std::runtime_error("[Server] ProxyFrom: \"" + text + "\" is not an IP address");
  }
  return out;
}

}  // namespace

std::uint64_t RaiseOpenFileLimit() noexcept {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  // Raises the soft limit to the hard one; e.g. soft 1024 and hard 4096 return 4096. When
  // setrlimit fails, the old soft limit is returned; when getrlimit fails, 0.
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

struct TerminalServer::Impl {
  explicit Impl(const ConnectionEnv& e)
      : env(e),
        acceptStrand(asio::make_strand(ioc)),
        refusals(*env.log),
        sessions(env.maxConnectionsPerAddress, refusals) {
    // The Impl's own claims stand in when none were given; `env` is the Impl's copy, so the
    // pointer lives exactly as long as they do.
    if (!env.claims) env.claims = &claims;
  }

  asio::awaitable<void> AcceptLoop();
  /// Serves an accepted connection, unless a limit refuses it.
  void StartSession(Socket socket);

  ConnectionEnv env;
  CommandClaims claims;
  asio::io_context ioc;
  TerminalSession::Strand acceptStrand;
  std::optional<tcp::acceptor> acceptor;
  /// With the PROXY protocol, the balancers whose headers are taken.
  std::vector<asio::ip::address> proxyFrom;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  RefusalLog refusals;
  SessionList sessions;
};

asio::awaitable<void> TerminalServer::Impl::AcceptLoop() {
  bool failing = false;
  while (acceptor->is_open()) {
    Socket socket(asio::make_strand(ioc));
    std::error_code ec;
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // Stop closes the acceptor, which completes the pending accept with an error; the loop leaves
    // here before logging it.
    if (!acceptor->is_open()) break;
    if (ec) {
      // Typically out of descriptors: report once per run of failures and retry.
      if (!failing) env.log->Append("Could not accept a connection: " + ec.message());
      failing = true;
      // The pause runs on the accept strand, so the next accept resumes there as well.
      asio::steady_timer pause(acceptStrand, AcceptRetryPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    failing = false;
    StartSession(std::move(socket));
  }
  sessions.Listening(false);
}

void TerminalServer::Impl::StartSession(Socket socket) {
  std::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // gone before it could be served
  // True only where this listener counted the address; behind a balancer the session counts the
  // PROXY header's address itself.
  bool counted = false;
  if (env.proxyProtocol) {
    // A PROXY header names any address it likes: it is taken only from a balancer.
    if (std::find(proxyFrom.begin(), proxyFrom.end(), peer.address()) == proxyFrom.end()) {
      refusals.Refused("Connection from " + peer.address().to_string() +
                       " refused: PROXY headers are taken only from [Server] ProxyFrom");
      return;
    }
  } else {
    // Behind a balancer the address to count comes with the PROXY header.
    if (!sessions.Admit(peer.address().to_string())) return;
    counted = env.maxConnectionsPerAddress > 0;
  }
  EnableKeepAlive(socket);
  socket.non_blocking(true, ec);
  if (env.metrics) env.metrics->terminalConnectionsAccepted.Add();
  auto s = std::make_shared<TerminalSession>(std::move(socket), peer, env, sessions, counted);
  if (!sessions.Add(s)) {
    // Undoes the Admit above, since the refused session will never leave the count.
    if (counted) sessions.Leave(peer.address().to_string());
    return;
  }
  // The accepted-connections metric counts sessions refused by Add; this gauge counts only those
  // that start.
  if (env.metrics) env.metrics->terminalConnections.Add(1);
  s->Start();
}

TerminalServer::TerminalServer(const ConnectionEnv& env) : impl_(std::make_unique<Impl>(env)) {}

TerminalServer::~TerminalServer() { Stop(); }

void TerminalServer::Start(std::uint16_t port, int threads) {
  RaiseOpenFileLimit();
  Impl& d = *impl_;
  // Parsed before the port is opened, so a bad ProxyFrom entry throws with nothing bound.
  if (d.env.proxyProtocol) d.proxyFrom = Addresses(d.env.proxyFrom);
  d.acceptor.emplace(d.acceptStrand);
  std::error_code ec;
  const tcp::endpoint endpoint(tcp::v4(), port);
  d.acceptor->open(endpoint.protocol(), ec);
  if (!ec) d.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) d.acceptor->bind(endpoint, ec);
  if (!ec) d.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    d.acceptor.reset();
    throw std::runtime_error("Could not listen at port " + std::to_string(port) + ": " + ec.message());
  }
  // Read back from the socket: with port 0 the system picks one, and Port() reports it.
  d.port = d.acceptor->local_endpoint().port();
  d.sessions.Listening(true);
  asio::co_spawn(d.acceptStrand, d.AcceptLoop(), asio::detached);

  // hardware_concurrency may return 0, hence the floor of one thread.
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < threads; ++i) d.threads.emplace_back([&d] { d.ioc.run(); });
}

void TerminalServer::Stop() {
  Impl& d = *impl_;
  if (!d.sessions.StopAll()) return;
  if (d.acceptor) {
    // Closed on the accept strand, since the accept coroutine uses the acceptor there and a close
    // from this thread would race with it.
    asio::post(d.acceptStrand, [&d] {
      std::error_code ec;
      d.acceptor->close(ec);
    });
  }
  // Without threads no handler runs, so the wait is made only after Start started some.
  if (!d.threads.empty()) d.sessions.WaitUntilIdle();
  d.ioc.stop();
  for (std::thread& t : d.threads) t.join();
  d.threads.clear();
}

std::uint16_t TerminalServer::Port() const noexcept { return impl_->port; }

bool TerminalServer::Active() const noexcept { return impl_->sessions.Active(); }

std::size_t TerminalServer::ConnectionCount() const { return impl_->sessions.Size(); }

std::vector<TerminalInfo> TerminalServer::Terminals() const { return impl_->sessions.Snapshot(); }

}  // namespace telvaro
