#pragma once
// The endpoint's routes as a table: one line per route, a method, a pattern and a
// handler, e.g. routes.Get("/terminals/{id}/tasks", ListTasks). A "{name}" part of a
// pattern takes one path segment; a last part "{name...}" takes the rest of the path.
// Routes are added before the endpoint starts and only read after.

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/HttpMessage.h"

namespace telvaro {

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

/// One line of the table.
class Route {
 public:
  /// Needs no token: for what carries no data that must be kept from anyone.
  Route& Open() noexcept {
    open_ = true;
    return *this;
  }
  /// Answered on the endpoint's I/O thread, never queued behind other requests; the
  /// handler must not block (atomics and short locks only).
  Route& OnIoThread() noexcept {
    ioThread_ = true;
    return *this;
  }

  const std::string& Method() const noexcept { return method_; }
  const std::string& Pattern() const noexcept { return pattern_; }
  bool IsOpen() const noexcept { return open_; }
  bool RunsOnIoThread() const noexcept { return ioThread_; }
  const HttpHandler& Handler() const noexcept { return handler_; }

 private:
  friend class Router;
  struct Part {
    std::string text;  ///< the literal, or the parameter's name
    bool param = false;
  };

  std::string method_;
  std::string pattern_;
  std::vector<Part> parts_;
  bool rest_ = false;  ///< the last part takes the rest of the path
  int literals_ = 0;
  HttpHandler handler_;
  bool open_ = false;
  bool ioThread_ = false;
};

/// What a request's method and path lead to: a route with its parameters, or the
/// error answer (400, 404 or 405 with Allow).
struct RouteMatch {
  const Route* route = nullptr;
  std::map<std::string, std::string, std::less<>> params;
  std::optional<HttpResponse> error;
};

class Router {
 public:
  Route& Get(std::string_view pattern, HttpHandler handler) { return Add("GET", pattern, std::move(handler)); }
  Route& Post(std::string_view pattern, HttpHandler handler) { return Add("POST", pattern, std::move(handler)); }
  Route& Put(std::string_view pattern, HttpHandler handler) { return Add("PUT", pattern, std::move(handler)); }
  Route& Delete(std::string_view pattern, HttpHandler handler) { return Add("DELETE", pattern, std::move(handler)); }
  /// Throws std::invalid_argument for a pattern that does not start with "/" or whose
  /// "{name...}" part is not the last.
  Route& Add(std::string method, std::string_view pattern, HttpHandler handler);

  /// The route for `method` (HEAD finds GET's) and `path` (percent-encoded, without the
  /// query). Routes with a fixed number of parts come before those that take the rest
  /// of the path, and among them those with more literal parts first.
  RouteMatch Find(std::string_view method, std::string_view path) const;

 private:
  /// Whether `route` takes the decoded `parts`; its parameters go to `params`.
  static bool Matches(const Route& route, const std::vector<std::string>& parts,
                      std::map<std::string, std::string, std::less<>>& params);

  std::deque<Route> routes_;  ///< a deque, so that the references Add returns stay valid
};

}  // namespace telvaro
