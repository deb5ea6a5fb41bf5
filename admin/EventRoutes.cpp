/*
 * Serves /events on the I/O thread. Each request subscribes a new viewer, filtered to an exact
 * topic match when ?topic= is given, and returns that viewer in the response's events field.
 */
#include <fmt/format.h>

#include "admin/AdminRoutes.h"

namespace telvaro {

void AddEventRoutes(Router& routes, EventStream& events) {
  routes.Get("/events", [&events](const HttpRequest& req) {
    std::function<bool(std::string_view)> filter;
    if (const std::optional<std::string> topic = req.Query("topic"))
      filter = [topic = *topic](std::string_view t) { return t == topic; };
    HttpResponse r;
    r.events = events.Subscribe(std::move(filter));
    // Subscribe returns null once MaxViewers viewers are live.
    if (!r.events) return JsonError(503, fmt::format("at most {} viewers of events are served at once", events.MaxViewers()));
    return r;
  }).OnIoThread();
}

}  // namespace telvaro
