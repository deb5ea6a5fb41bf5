// A terminal's queued tasks: listed, a command queued, one task or all removed.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "admin/AdminRoutes.h"
#include "admin/IsoTime.h"
#include "base/Hex.h"
#include "protocol/TerminalParser.h"

namespace telvaro {
namespace {

using Json = nlohmann::json;

/// The longest terminal ID a dispatch application can queue tasks for.
constexpr std::size_t MaxIdLength = 255;
/// The longest command a request may queue, bytes.
constexpr std::size_t MaxCommandBytes = 65000;
/// The longest lifetime a request may give a command: a year, in seconds.
constexpr std::int64_t MaxTtlSeconds = 365ll * 86400;

const char* KindName(TaskKind kind) {
  switch (kind) {
    case TaskKind::Command: return "command";
    case TaskKind::FileBlock: return "file_block";
    case TaskKind::Acknowledgement: return "acknowledgement";
  }
  return "command";
}

/// "1 command", "2 file blocks".
std::string Count(int n, std::string_view one) { return fmt::format("{} {}{}", n, one, n == 1 ? "" : "s"); }

std::string RemovedLine(std::string_view id, const RemovedTasks& r) {
  std::string line = fmt::format("Removed {} of {}", Count(r.Total(), "task"), id);
  std::vector<std::string> parts;
  if (r.commands) parts.push_back(Count(r.commands, "command"));
  if (r.fileBlocks) parts.push_back(Count(r.fileBlocks, "file block"));
  if (r.acknowledgements) parts.push_back(Count(r.acknowledgements, "acknowledgement"));
  if (!parts.empty()) line += fmt::format(" ({})", fmt::join(parts, ", "));
  return line;
}

std::string RemovedLine(std::string_view id, const QueuedTask& t) {
  std::string kind = KindName(t.kind);
  if (t.kind == TaskKind::FileBlock) kind = "file block";
  return fmt::format("Removed task {} of {} ({}, {})", t.n, id, kind,
                     Count(static_cast<int>(std::min<std::int64_t>(t.size, INT32_MAX)), "byte"));
}

/// Printable ASCII without blanks, as terminal IDs are written.
bool ValidId(std::string_view id) {
  if (id.empty() || id.size() > MaxIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

/// A task number: decimal digits only, above zero.
std::optional<std::int64_t> TaskNumber(std::string_view text) {
  std::int64_t n = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) return std::nullopt;
  return n;
}

/// A command to queue, read from a request body.
struct NewCommand {
  std::string bytes;
  std::optional<std::chrono::seconds> ttl;
};

/// Reads {"text"|"hex"|"frame": ..., "ttl": seconds}: the command as it is written, as
/// hexadecimal bytes written as they are, or as the hexadecimal body of a command that
/// is framed for the terminal here. `error` says what is wrong when nothing is returned.
std::optional<NewCommand> ReadCommand(std::string_view id, const std::string& body, std::string& error) {
  const Json j = Json::parse(body, nullptr, false);
  if (!j.is_object()) {
    error = "the body is not a JSON object";
    return std::nullopt;
  }
  NewCommand c;
  int given = 0;
  for (const auto& [key, value] : j.items()) {
    if (key == "ttl") {
      if (!value.is_number_integer() || value.get<std::int64_t>() <= 0 || value.get<std::int64_t>() > MaxTtlSeconds) {
        error = fmt::format("ttl must be whole seconds from 1 to {}", MaxTtlSeconds);
        return std::nullopt;
      }
      c.ttl = std::chrono::seconds(value.get<std::int64_t>());
      continue;
    }
    if (key != "text" && key != "hex" && key != "frame") {
      error = "unknown field " + key;
      return std::nullopt;
    }
    if (!value.is_string()) {
      error = key + " must be a string";
      return std::nullopt;
    }
    ++given;
    const std::string& text = value.get_ref<const std::string&>();
    if (key == "text") {
      c.bytes = text;
    } else {
      std::optional<std::string> bytes = FromHex(text);
      if (!bytes) {
        error = key + " is not hexadecimal bytes";
        return std::nullopt;
      }
      c.bytes = key == "hex" ? std::move(*bytes)
                             : std::string(TerminalParser::MakeCommand(id, AsBytes(*bytes)).WireBytes());
    }
  }
  if (given != 1) {
    error = "give the command as exactly one of text, hex and frame";
    return std::nullopt;
  }
  if (c.bytes.empty() || c.bytes.size() > MaxCommandBytes) {
    error = fmt::format("the command must have 1 to {} bytes", MaxCommandBytes);
    return std::nullopt;
  }
  return c;
}

/// The task routes' handlers; each runs on the worker pool.
class TaskHandlers {
 public:
  explicit TaskHandlers(const AdminSources& sources) : s_(sources) {}

  HttpResponse List(std::string_view id) const {
    Json list = Json::array();
    for (const QueuedTask& t : s_.tasks->ListTasks(id))
      list.push_back({{"n", t.n},
                      {"kind", KindName(t.kind)},
                      {"size", t.size},
                      {"queued_at", t.queuedAt ? Json(IsoTime(*t.queuedAt)) : Json(nullptr)}});
    return JsonAnswer(200, list);
  }

  /// With an Idempotency-Key header, a request sent again after its answer was lost
  /// gets the first one's task number (200) instead of queueing the command twice.
  HttpResponse Add(std::string_view id, const HttpRequest& req) const {
    std::string error;
    const std::optional<NewCommand> c = ReadCommand(id, req.body, error);
    if (!c) return JsonError(400, error);
    const std::string_view key = req.Header("Idempotency-Key");
    if (key.empty()) return Queued(id, *c, s_.tasks->AddCommand(id, c->bytes, c->ttl));
    if (key.size() > MaxIdempotencyKeyBytes)
      return JsonError(400, fmt::format("the Idempotency-Key header may have {} bytes at most", MaxIdempotencyKeyBytes));
    try {
      const KeyedCommand k = s_.tasks->AddCommandOnce(key, id, c->bytes, c->ttl);
      if (k.repeated) return JsonAnswer(200, {{"n", k.n}, {"repeated", true}});
      return Queued(id, *c, k.n);
    } catch (const IdempotencyKeyReused& e) {
      return JsonError(422, e.what());
    }
  }

  HttpResponse Queued(std::string_view id, const NewCommand& c, std::int64_t n) const {
    s_.log->Append(fmt::format("Queued task {} of {} (command, {})", n, id,
                               Count(static_cast<int>(c.bytes.size()), "byte")));
    return JsonAnswer(201, {{"n", n}});
  }

  HttpResponse RemoveAll(std::string_view id) const {
    const RemovedTasks removed = s_.tasks->RemoveTasks(id);
    s_.log->Append(RemovedLine(id, removed));
    return JsonAnswer(200, {{"removed", removed.Total()}});
  }

  HttpResponse RemoveOne(std::string_view id, std::string_view number) const {
    const auto n = TaskNumber(number);
    if (!n) return JsonError(400, "not a task number: " + std::string(number));
    const std::optional<QueuedTask> removed = s_.tasks->RemoveTask(id, *n);
    if (!removed) return JsonError(404, fmt::format("{} has no task {}", id, *n));
    s_.log->Append(RemovedLine(id, *removed));
    return JsonAnswer(200, {{"removed", 1}});
  }

  /// `op` for the request's terminal ID, after the ID's check; a task database that
  /// fails answers 503 when it is closed and 500 otherwise.
  template <class Op>
  HttpResponse ForTerminal(const HttpRequest& req, Op op) const {
    const std::string_view id = req.Param("id");
    if (!ValidId(id)) return JsonError(400, "not a terminal ID: " + std::string(id));
    try {
      return op(id);
    } catch (const std::exception& e) {
      if (!s_.tasks->IsOpen()) return JsonError(503, "the task database is not open");
      return JsonError(500, std::string("task database: ") + e.what());
    }
  }

 private:
  const AdminSources& s_;
};

}  // namespace

void AddTaskRoutes(Router& routes, const AdminSources& sources) {
  const auto h = std::make_shared<const TaskHandlers>(sources);
  routes.Get("/terminals/{id}/tasks",
             [h](const HttpRequest& r) { return h->ForTerminal(r, [&](auto id) { return h->List(id); }); });
  routes.Post("/terminals/{id}/tasks",
              [h](const HttpRequest& r) { return h->ForTerminal(r, [&](auto id) { return h->Add(id, r); }); });
  routes.Delete("/terminals/{id}/tasks",
                [h](const HttpRequest& r) { return h->ForTerminal(r, [&](auto id) { return h->RemoveAll(id); }); });
  routes.Delete("/terminals/{id}/tasks/{n}", [h](const HttpRequest& r) {
    return h->ForTerminal(r, [&](auto id) { return h->RemoveOne(id, r.Param("n")); });
  });
}

}  // namespace telvaro
