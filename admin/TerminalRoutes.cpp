/*
 * Answers GET /terminals with a JSON array that describes each connected terminal, including how
 * many commands are queued for it.
 */
#include <nlohmann/json.hpp>

#include "admin/AdminRoutes.h"
#include "admin/IsoTime.h"

namespace telvaro {
namespace {

using Json = nlohmann::json;

HttpResponse ListTerminals(const AdminSources& sources) {
  const std::vector<TerminalInfo> terminals = sources.terminals->Terminals();
  // Checked once before the loop. While the task database is closed, and for a terminal with no ID
  // yet, tasks_queued is 0.
  const bool counting = sources.tasks->IsOpen();
  Json list = Json::array();
  for (const TerminalInfo& t : terminals) {
    int queued = 0;
    if (counting && !t.id.empty()) {
      try {
        queued = sources.tasks->CountCommandsFor(t.id);
      } catch (const std::exception&) {
        // Closed meanwhile: nothing counted.
      }
    }
    // last_message is null when the terminal has no message time.
    list.push_back({{"id", t.id},
                    {"peer", t.peer},
                    {"port", t.port},
                    {"connected_since", IsoTime(t.connectedSince)},
                    {"last_message", t.lastMessage ? Json(IsoTime(*t.lastMessage)) : Json(nullptr)},
                    {"records", t.records},
                    {"tasks_queued", queued}});
  }
  return JsonAnswer(200, list);
}

}  // namespace

void AddTerminalRoutes(Router& routes, const AdminSources& sources) {
  routes.Get("/terminals", [&sources](const HttpRequest&) { return ListTerminals(sources); });
}

}  // namespace telvaro
