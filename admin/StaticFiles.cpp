/*
 * Registers one open GET route whose handler maps the rest of the path to a name under the root
 * and rejects any part starting with a dot. It then resolves links with realpath and requires the
 * result to stay under the canonical root before opening it. Only regular files are answered. Each
 * carries a type from its extension, the configured Cache-Control and, for HTML, the
 * Content-Security-Policy.
 */
#include "admin/StaticFiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace telvaro {
namespace {

constexpr std::string_view IndexFile = "index.html";

/// The canonical form of `path` (links resolved); none when it does not exist.
std::optional<std::string> Canonical(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

/// The file name under the root that `rest` asks for; none when it tries to leave the
/// root or reach a hidden name.
std::optional<std::string> Relative(std::string_view rest) {
  std::string out;
  // Runs up to and including rest.size(), so the part after the final slash is also taken. Empty
  // parts from doubled or trailing slashes are dropped, so "a//b" becomes "a/b".
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) slash = rest.size();
    const std::string_view part = rest.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    if (part.front() == '.') return std::nullopt;  // "..", "." and hidden names alike
    if (!out.empty()) out += '/';
    out += part;
  }
  // An empty path or one that ends with "/" names a directory: its index page.
  if (rest.empty() || rest.back() == '/') out += (out.empty() ? "" : "/") + std::string(IndexFile);
  return out;
}

HttpResponse NotFound(std::string_view path) { return JsonError(404, "no such file: " + std::string(path)); }

HttpResponse Serve(const StaticOptions& options, const HttpRequest& req) {
  const std::optional<std::string> relative = Relative(req.Param("path"));
  if (!relative) return NotFound(req.path);
  // The root is resolved on each request. The prefix test includes the "/", so for root "/srv/www"
  // a sibling such as "/srv/www2" does not pass.
  const std::optional<std::string> root = Canonical(options.root);
  const std::optional<std::string> file = root ? Canonical(*root + "/" + *relative) : std::nullopt;
  if (!file || !file->starts_with(*root + "/")) return NotFound(req.path);
  FileHandle fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st{};
  // fstat on the opened descriptor checks the same file that is then sent. Directories stop here,
  // so nothing is listed.
  if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return NotFound(req.path);

  HttpResponse r;
  r.contentType = std::string(ContentTypeOf(*relative));
  r.SetHeader("Cache-Control", options.cacheControl);
  if (r.contentType.starts_with("text/html"))
    r.SetHeader("Content-Security-Policy", ContentSecurityPolicy(options.imageSources));
  r.file = std::move(fd);
  r.fileSize = static_cast<std::uint64_t>(st.st_size);
  return r;
}

}  // namespace

std::string ContentSecurityPolicy(std::string_view imageSources) {
  std::string images = "'self' data:";
  if (!imageSources.empty()) images.append(" ").append(imageSources);
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src " + images +
         "; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
}

std::string_view ContentTypeOf(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> Types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".map", "application/json"},
  };
  // Matched by case-sensitive suffix in table order; an unknown extension is sent as octet-stream.
  for (const auto& [extension, type] : Types)
    if (name.ends_with(extension)) return type;
  return "application/octet-stream";
}

void AddStaticFiles(Router& routes, std::string_view prefix, StaticOptions options) {
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  const auto shared = std::make_shared<const StaticOptions>(std::move(options));
  routes.Get(std::string(prefix) + "/{path...}", [shared](const HttpRequest& req) { return Serve(*shared, req); })
      .Open();
}

}  // namespace telvaro
