#pragma once
// The endpoint's transport: Boost.Asio on an I/O thread of its own (the server's main
// loop is standalone Asio, and the two do not mix), the listener and its connection
// bounds, and the sessions, plain HTTP or HTTPS only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "admin/AccessRule.h"
#include "admin/Router.h"
#include "admin/WorkerPool.h"

namespace telvaro {

class TlsCertificate;

struct HttpServerOptions {
  std::string address;
  std::uint16_t port = 0;                 ///< 0: any free port
  std::size_t maxBody = 1 << 20;          ///< longest request body taken, bytes
  std::size_t maxConnections = 512;       ///< open at once
  std::size_t maxConnectionsPerAddress = 64;  ///< open at once from one peer address
};

class HttpServer {
 public:
  /// Everything given must outlive the server; `tls` null: plain HTTP.
  HttpServer(const Router& routes, const AccessRule& access, WorkerPool& pool, const TlsCertificate* tls,
             HttpServerOptions options);
  /// Stop().
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Listens and starts the I/O thread; throws std::runtime_error with the system's
  /// reason when the address cannot be listened at. Call once.
  void Start();
  /// Closes the listener and every connection and joins the I/O thread. Idempotent.
  void Stop();
  /// The port listened at.
  std::uint16_t Port() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace telvaro
