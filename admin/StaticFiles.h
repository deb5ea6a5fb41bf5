#pragma once
// Files under a directory served at a URL prefix, for the web console's pages: only
// regular files inside the directory (no "..", no hidden names, no link that leads
// out, no directory listing; a directory's index.html stands for it), typed by their
// extension. They carry no data, so they need no token: a browser opening a page
// cannot send one.

#include <string>
#include <string_view>

#include "admin/Router.h"

namespace telvaro {

struct StaticOptions {
  std::string root;                       ///< the directory served
  std::string cacheControl = "no-cache";  ///< on every file: revalidated, so an upgrade shows at once
  /// Sources added to the HTML pages' img-src beyond 'self' and data: (map tile hosts,
  /// separated by blanks, e.g. "https://tile.openstreetmap.org").
  std::string imageSources;
};

/// The Content-Security-Policy of the HTML pages: scripts, styles and connections from
/// this endpoint only, nothing inline, images also from `imageSources`.
std::string ContentSecurityPolicy(std::string_view imageSources);

/// The Content-Type for a file name, by its extension.
std::string_view ContentTypeOf(std::string_view name);

/// Adds GET `prefix`/{path...} (prefix "" or "/": every path no other route takes),
/// answered from `options.root`.
void AddStaticFiles(Router& routes, std::string_view prefix, StaticOptions options);

}  // namespace telvaro
