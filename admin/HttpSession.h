#pragma once
// One connection of the endpoint: HTTP/1.1 requests read under deadlines and bounds,
// refused or routed to their handlers, and answered; or, on an HTTPS endpoint, first
// the TLS handshake (a plain request gets a short 400 and the connection closes).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "admin/AccessRule.h"
#include "admin/Beast.h"
#include "admin/ConnectionLimits.h"
#include "admin/Router.h"
#include "admin/TlsCertificate.h"
#include "admin/WorkerPool.h"

namespace telvaro {

/// What every session of a server shares; it outlives them.
struct SessionHost {
  const Router& routes;
  const AccessRule& access;
  WorkerPool& pool;
  ConnectionLimits& limits;
  const TlsCertificate* tls;  ///< null: plain HTTP
  std::size_t maxBody;        ///< longest request body taken, bytes, whatever its encoding
};

/// Serves `socket` on its executor (the server's I/O thread), unless the connection
/// bounds leave no room for it, in which case it is closed at once.
void StartSession(net::ip::tcp::socket socket, SessionHost& host);

}  // namespace telvaro
