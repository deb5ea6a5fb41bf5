#pragma once
// The admin endpoint's own routes, grouped by concern; each group adds its lines to
// the table.

#include "admin/AdminSources.h"
#include "admin/EventStream.h"
#include "admin/Router.h"

namespace telvaro {

/// GET /metrics (open with `openMetrics`) and GET /healthz (always open), both answered
/// on the I/O thread.
void AddStatusRoutes(Router& routes, const AdminSources& sources, bool openMetrics);
/// GET /terminals: the connections and their queued tasks.
void AddTerminalRoutes(Router& routes, const AdminSources& sources);
/// GET, POST and DELETE /terminals/{id}/tasks, DELETE /terminals/{id}/tasks/{n}.
void AddTaskRoutes(Router& routes, const AdminSources& sources);
/// GET /terminals/{id}/records, GET /terminals/{id}/last and GET /positions: answers
/// from the record log, each read through one of at most `connections` reading
/// connections (one per worker thread), opened when first needed.
void AddHistoryRoutes(Router& routes, const AdminSources& sources, int connections);
/// GET /events[?topic=T]: the events of `events` (those of topic T) as server-sent
/// events; 503 while its most viewers are served already.
void AddEventRoutes(Router& routes, EventStream& events);

}  // namespace telvaro
