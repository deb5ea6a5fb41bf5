#pragma once
// The admin HTTP endpoint: metrics, health, the terminal connections and their queued
// tasks, and whatever routes the start-up code adds (static files, event streams). It
// runs on an I/O thread of its own, with a small bounded pool for the handlers that may
// block, so nothing here holds up the terminals or the main loop, and no request holds
// up /healthz.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "admin/AdminSources.h"
#include "admin/Router.h"

namespace telvaro {

/// Where the endpoint listens, who may use it, and its bounds.
struct AdminOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 4002;  ///< 0: any free port
  /// Every route but the open ones needs it as a bearer token; with none set, reading
  /// is open and only a peer on this host may change things.
  std::string token{};
  bool openMetrics = false;  ///< /metrics needs no token
  /// PEM files; both set: the endpoint speaks HTTPS only.
  std::string certFile{};
  std::string keyFile{};
  std::size_t maxBody = 1 << 20;              ///< longest request body taken, bytes
  int threads = 2;                            ///< handlers that may block run at once
  std::size_t queueLimit = 32;                ///< such handlers waiting; past it: 503
  std::size_t maxConnections = 512;           ///< open at once
  std::size_t maxConnectionsPerAddress = 64;  ///< open at once from one address
};

/// Why the endpoint may not start with `options`; "" when it may. A token is needed to
/// listen beyond loopback, and the certificate and key come together.
std::string AdminStartProblem(const AdminOptions& options);

class AdminServer {
 public:
  /// Every source but `health` must be set; throws std::runtime_error when the HTTPS
  /// files cannot be read.
  AdminServer(AdminSources sources, AdminOptions options);
  /// Stops serving.
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  /// The route table, to add routes to before Start.
  Router& Routes() noexcept;

  /// Listens and starts serving; throws std::runtime_error "Could not open the HTTP port
  /// PORT on address ADDRESS: REASON" when it cannot. Call once.
  void Start();
  /// Stops listening, closes every connection and joins the threads. Idempotent.
  void Stop();

  /// Reads the HTTPS certificate and key again, for the connections that come after;
  /// throws std::runtime_error naming the file and the reason, keeping the old ones.
  /// Does nothing without HTTPS. Any thread.
  void ReloadCertificate();
  bool Https() const noexcept;

  /// The port listened at (useful with port 0).
  std::uint16_t Port() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace telvaro
