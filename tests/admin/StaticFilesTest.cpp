// Files served under a prefix: types by extension, the headers of pages, and every way
// out of the directory refused.

#include <filesystem>
#include <fstream>

#include "admin/StaticFiles.h"
#include "tests/admin/AdminFixture.h"
#include "tests/support/TempDir.h"

namespace telvaro::test {
namespace {

namespace fs = std::filesystem;

class StaticFilesTest : public ::testing::Test, protected AdminParts {
 protected:
  // The web root holds the served files. "secret.txt" sits one level above the root and is reached
  // by ".." and by the symlink "escape.txt". Another symlink points at a system directory, and
  // "linked.css" links to a file inside the root.
  void SetUp() override {
    const std::string root = web.path() + "/web";
    fs::create_directories(root + "/js");
    fs::create_directories(root + "/empty");
    // Each file holds "content of " plus its own name, so the body shows which file was served.
    for (const char* name : {"index.html", "js/app.js", "style.css", "logo.png", "icon.svg", "data.json",
                             "js/app.js.map", "notes.txt", ".hidden", "js/index.html"})
      std::ofstream(root + "/" + name) << "content of " << name;
    std::ofstream(web.path() + "/secret.txt") << "outside";
    fs::create_symlink(web.path() + "/secret.txt", root + "/escape.txt");
    fs::create_symlink("/etc", root + "/etc");
    fs::create_symlink(root + "/style.css", root + "/linked.css");
    // A token is configured so the test can show that the static routes are served without it
    // while data routes still refuse.
    server = std::make_unique<AdminServer>(Sources(), AdminOptions{.port = 0, .token = "s3cret"});
    // `imageSources` is copied into the img-src directive of the policy sent with HTML pages.
    AddStaticFiles(server->Routes(), "/console",
                   {.root = root, .imageSources = "https://tile.openstreetmap.org"});
    server->Start();
  }

  // `web` is declared before `server`, so the server is destroyed first and the directory is
  // removed only after it stops.
  TempDir web{"telvaro-web"};
  std::unique_ptr<AdminServer> server;
};

TEST_F(StaticFilesTest, RegularFilesUnderTheRootOnlyTypedByExtension) {
  struct Case {
    const char* path;
    int status;
    const char* type;      ///< Content-Type of a file served
    const char* content;   ///< the file it is
  };
  // A directory path with a trailing slash serves its index.html. Doubled slashes collapse, and an
  // escaped letter is decoded before lookup. Dot segments, raw or escaped, are refused, and so are
  // symlinks leading out, hidden files and directories without an index. An escaped NUL is
  // rejected with 400 before any file lookup.
  const Case cases[] = {
      {"/console/", 200, "text/html; charset=utf-8", "index.html"},
      {"/console/index.html", 200, "text/html; charset=utf-8", "index.html"},
      {"/console/js/", 200, "text/html; charset=utf-8", "js/index.html"},
      {"/console/js/app.js", 200, "text/javascript; charset=utf-8", "js/app.js"},
      {"/console//js//app.js", 200, "text/javascript; charset=utf-8", "js/app.js"},
      {"/console/style.css", 200, "text/css; charset=utf-8", "style.css"},
      {"/console/logo.png", 200, "image/png", "logo.png"},
      {"/console/icon.svg", 200, "image/svg+xml", "icon.svg"},
      {"/console/data.json", 200, "application/json", "data.json"},
      {"/console/js/app.js.map", 200, "application/json", "js/app.js.map"},
      {"/console/notes.txt", 200, "application/octet-stream", "notes.txt"},
      {"/console/linked.css", 200, "text/css; charset=utf-8", "style.css"},  // a link that stays inside
      {"/console/%6As/app.js", 200, "text/javascript; charset=utf-8", "js/app.js"},
      // Ways out and things not served.
      {"/console/../secret.txt", 404, nullptr, nullptr},
      {"/console/%2e%2e/secret.txt", 404, nullptr, nullptr},
      {"/console/js/..%2f..%2fsecret.txt", 404, nullptr, nullptr},
      {"/console/escape.txt", 404, nullptr, nullptr},
      {"/console/etc/passwd", 404, nullptr, nullptr},
      {"/console/.hidden", 404, nullptr, nullptr},
      {"/console/empty/", 404, nullptr, nullptr},  // no listing
      {"/console/empty", 404, nullptr, nullptr},
      {"/console/missing.js", 404, nullptr, nullptr},
      {"/console/js/app.js%00.png", 400, nullptr, nullptr},
  };
  // No token: a browser opening a page cannot send one.
  httplib::Client client("127.0.0.1", server->Port());
  // Every answer carries nosniff, errors included. No error body may contain "outside", the text
  // of the file above the root.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = client.Get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    if (c.status != 200) {
      EXPECT_EQ(r->body.find("outside"), std::string::npos);
      continue;
    }
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type);
    EXPECT_EQ(r->body, std::string("content of ") + c.content);
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");
    const std::string policy = r->get_header_value("Content-Security-Policy");
    // Only HTML gets a Content-Security-Policy: script-src is limited to 'self' without
    // unsafe-inline, and img-src adds data: and the configured image source. Any other type gets
    // no policy header.
    if (std::string_view(c.type).starts_with("text/html")) {
      EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
      EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
      EXPECT_NE(policy.find("img-src 'self' data: https://tile.openstreetmap.org;"), std::string::npos) << policy;
    } else {
      EXPECT_EQ(policy, "");
    }
  }
  // The data routes still need the token.
  EXPECT_EQ(client.Get("/terminals")->status, 401);
  // HEAD reports the file's length with no body: "content of " is 11 bytes and "js/app.js" is 9,
  // so the expected length is 20.
  const auto head = client.Head("/console/js/app.js");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(std::string("content of js/app.js").size()));
}

}  // namespace
}  // namespace telvaro::test
