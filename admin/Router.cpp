/*
 * Turns each added pattern into literal and parameter parts, then at lookup splits and
 * percent-decodes the path and tests it against every route. Find makes two passes: fixed-length
 * routes first, then routes that take the rest of the path. Within a pass, the route for the
 * method with the most literal parts wins. If the routes that take the path have only other
 * methods, the answer is 405 with Allow; if none take it, the answer is 404.
 */
#include "admin/Router.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace telvaro {
namespace {

/// The parts of a path after its leading "/": "/a/b" is {"a", "b"}, "/" is {""}.
std::vector<std::string_view> Split(std::string_view path) {
  // The caller has already checked the leading slash, which the first remove_prefix drops. Empty
  // segments are kept: "/a//b/" gives {"a", "", "b", ""}.
  std::vector<std::string_view> parts;
  path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

bool Router::Matches(const Route& route, const std::vector<std::string>& parts,
                     std::map<std::string, std::string, std::less<>>& params) {
  // The rest part needs no segment of its own: "/files/{path...}" has fixed 1, so "/files" matches
  // with an empty tail and "/files/a/b" with tail "a/b".
  const std::size_t fixed = route.rest_ ? route.parts_.size() - 1 : route.parts_.size();
  if (route.rest_ ? parts.size() < fixed : parts.size() != fixed) return false;
  // Cleared here because Find reuses one map across routes.
  params.clear();
  for (std::size_t i = 0; i < fixed; ++i) {
    const Route::Part& p = route.parts_[i];
    if (p.param) params.emplace(p.text, parts[i]);
    else if (p.text != parts[i]) return false;
  }
  if (route.rest_) {
    std::string tail;
    for (std::size_t i = fixed; i < parts.size(); ++i) tail += (i > fixed ? "/" : "") + parts[i];
    params.emplace(route.parts_.back().text, std::move(tail));
  }
  return true;
}

Route& Router::Add(std::string method, std::string_view pattern, HttpHandler handler) {
  if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("a route's pattern starts with /");
  Route r;
  r.method_ = std::move(method);
  r.pattern_ = std::string(pattern);
  r.handler_ = std::move(handler);
  const std::vector<std::string_view> parts = Split(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view p = parts[i];
    // A part is a parameter only when it is braced and at least two characters long; "{}" gives a
    // parameter with an empty name.
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      std::string_view name = p.substr(1, p.size() - 2);
      if (name.ends_with("...")) {
        if (i + 1 != parts.size()) throw std::invalid_argument("only the last part of a pattern takes the rest");
        name.remove_suffix(3);
        r.rest_ = true;
      }
      r.parts_.push_back({std::string(name), true});
    } else {
      r.parts_.push_back({std::string(p), false});
      // Literal parts rank routes in Find: for "/terminals/all/tasks", a route with that literal
      // beats "/terminals/{id}/tasks".
      ++r.literals_;
    }
  }
  return routes_.emplace_back(std::move(r));
}

RouteMatch Router::Find(std::string_view method, std::string_view path) const {
  RouteMatch m;
  if (path.empty() || path.front() != '/') {
    m.error = JsonError(400, "the target is not a path");
    return m;
  }
  std::vector<std::string> parts;
  for (const std::string_view raw : Split(path)) {
    std::optional<std::string> part = PercentDecode(raw);
    if (!part) {
      m.error = JsonError(400, "the path is not validly percent-encoded");
      return m;
    }
    parts.push_back(std::move(*part));
  }
  // HEAD looks up GET routes, while the Allow list still names methods as they were registered.
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;

  std::vector<std::string> allowed;
  for (const bool rest : {false, true}) {
    const Route* best = nullptr;
    std::map<std::string, std::string, std::less<>> params, bestParams;
    for (const Route& r : routes_) {
      if (r.rest_ != rest) continue;
      if (!Matches(r, parts, params)) continue;
      if (std::find(allowed.begin(), allowed.end(), r.method_) == allowed.end()) allowed.push_back(r.method_);
      // A route replaces the best only with strictly more literals, so among equal routes the one
      // added first wins.
      if (r.method_ == wanted && (!best || r.literals_ > best->literals_)) {
        best = &r;
        bestParams = params;
      }
    }
    if (best) {
      m.route = best;
      m.params = std::move(bestParams);
      return m;
    }
    if (!allowed.empty()) {
      m.error = JsonError(405, fmt::format("{} is not allowed on {}", method, path));
      m.error->SetHeader("Allow", fmt::format("{}", fmt::join(allowed, ", ")));
      return m;
    }
  }
  m.error = JsonError(404, fmt::format("no such path: {}", path));
  return m;
}

}  // namespace telvaro
