/*
 * Registers /metrics and /healthz, both answered on the I/O thread. /metrics returns the metrics
 * source's rendering in the text exposition format and is open only when asked. /healthz is always
 * open; its body gathers every health check's shown value, and its status is 503 when any check
 * fails.
 */
#include <nlohmann/json.hpp>

#include "admin/AdminRoutes.h"

namespace telvaro {

void AddStatusRoutes(Router& routes, const AdminSources& sources, bool openMetrics) {
  Route& metrics = routes
                       .Get("/metrics",
                            [&sources](const HttpRequest&) {
                              HttpResponse r;
                              r.contentType = "text/plain; version=0.0.4";
                              r.body = sources.metrics->Render();
                              return r;
                            })
                       .OnIoThread();
  if (openMetrics) metrics.Open();

  routes
      .Get("/healthz",
           [&sources](const HttpRequest&) {
             nlohmann::json checks = nlohmann::json::object();
             bool failing = false;
             for (const HealthCheck& check : sources.health) {
               const HealthReading reading = check.read();
               // Every check is still read after one fails, so the body lists them all.
               failing = failing || reading.failing;
               std::visit([&](const auto& v) { checks[check.name] = v; }, reading.shown);
             }
             return JsonAnswer(failing ? 503 : 200, {{"status", failing ? "failing" : "ok"}, {"checks", checks}});
           })
      .Open()
      .OnIoThread();
}

}  // namespace telvaro
