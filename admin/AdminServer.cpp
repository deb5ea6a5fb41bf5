/*
 * Builds and runs the admin endpoint. The constructor checks the sources and fills the route
 * table. Start creates the HTTP server over that table, the access rule, the worker pool and the
 * optional certificate. Stop halts the server before the pool. Impl holds all of this state, and
 * its member order sets the order of construction and teardown. AdminStartProblem checks the
 * options before any of it.
 */
#include "admin/AdminServer.h"

#include <optional>
#include <stdexcept>

#include "admin/AccessRule.h"
#include "admin/AdminRoutes.h"
#include "admin/HttpServer.h"
#include "admin/TlsCertificate.h"
#include "admin/WorkerPool.h"

namespace telvaro {

std::string AdminStartProblem(const AdminOptions& o) {
  const std::string where = "HTTP address " + o.address + " port " + std::to_string(o.port);
  // Only one of the two files being set is refused; neither being set means plain HTTP.
  if (o.certFile.empty() != o.keyFile.empty())
    return where + ": HTTPS needs both [Http] CertFile and [Http] KeyFile";
  // IsLoopback only parses numeric addresses, so a host name counts as beyond loopback here.
  if (o.token.empty() && !IsLoopback(o.address))
    return where + ": an address other than loopback needs [Http] Token";
  return "";
}

struct AdminServer::Impl {
  // Members are built in declaration order, so access and pool read options only after options has
  // been moved in.
  Impl(AdminSources s, AdminOptions o)
      : sources(std::move(s)),
        options(std::move(o)),
        access(options.token),
        pool(options.threads, options.queueLimit) {
    try {
      // The certificate is loaded during construction, so a bad file fails AdminServer's
      // constructor rather than Start.
      if (!options.certFile.empty()) tls.emplace(options.certFile, options.keyFile);
    } catch (const std::exception& e) {
      throw std::runtime_error("Could not start HTTPS on address " + options.address + " port " +
                               std::to_string(options.port) + ": " + e.what());
    }
  }

  AdminSources sources;
  AdminOptions options;
  Router routes;
  AccessRule access;
  std::optional<TlsCertificate> tls;
  WorkerPool pool;
  std::unique_ptr<HttpServer> http;  ///< after what its sessions use, so it goes first
};

AdminServer::AdminServer(AdminSources sources, AdminOptions options)
    : impl_(std::make_unique<Impl>(std::move(sources), std::move(options))) {
  Impl& d = *impl_;
  // This runs after Impl is built, so a certificate that cannot be read is reported before a
  // missing source.
  if (!d.sources.log || !d.sources.metrics || !d.sources.terminals || !d.sources.tasks)
    throw std::invalid_argument("the admin endpoint lacks a source");
  AddStatusRoutes(d.routes, d.sources, d.options.openMetrics);
  AddTerminalRoutes(d.routes, d.sources);
  AddTaskRoutes(d.routes, d.sources);
  AddHistoryRoutes(d.routes, d.sources, d.options.threads);
  if (d.sources.events) AddEventRoutes(d.routes, *d.sources.events);
}

AdminServer::~AdminServer() { Stop(); }

Router& AdminServer::Routes() noexcept { return impl_->routes; }

void AdminServer::Start() {
  Impl& d = *impl_;
  // tls goes to the server as a pointer, which is null for plain HTTP.
  d.http = std::make_unique<HttpServer>(d.routes, d.access, d.pool, d.tls ? &*d.tls : nullptr,
                                        HttpServerOptions{.address = d.options.address,
                                                          .port = d.options.port,
                                                          .maxBody = d.options.maxBody,
                                                          .maxConnections = d.options.maxConnections,
                                                          .maxConnectionsPerAddress = d.options.maxConnectionsPerAddress});
  try {
    d.http->Start();
  } catch (const std::exception& e) {
    // Dropping the half-started server leaves Port at 0 and gives Stop no server to stop.
    d.http.reset();
    throw std::runtime_error("Could not open the HTTP port " + std::to_string(d.options.port) + " on address " +
                             d.options.address + ": " + e.what());
  }
}

void AdminServer::Stop() {
  Impl& d = *impl_;
  // Before Start, or after a failed Start, there is no server, and only the pool is stopped.
  if (d.http) d.http->Stop();
  // The handlers still running finish before the sources they read go.
  d.pool.Stop();
}

void AdminServer::ReloadCertificate() {
  if (impl_->tls) impl_->tls->Reload();
}

bool AdminServer::Https() const noexcept { return impl_->tls.has_value(); }

std::uint16_t AdminServer::Port() const noexcept { return impl_->http ? impl_->http->Port() : 0; }

}  // namespace telvaro
