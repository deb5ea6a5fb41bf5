// The route table and the access rule without sockets: which route a method and path
// find (or which error), the token rule on open and guarded routes, query parameters,
// and the settings an endpoint refuses to start with.

#include <gtest/gtest.h>

#include <string>

#include "admin/AccessRule.h"
#include "admin/AdminServer.h"
#include "admin/Router.h"

namespace telvaro {
namespace {

// The handler answers with its own name as the body, so a test can tell which route matched by
// calling it. The name is captured by value, so it outlives this call.
HttpHandler Named(std::string name) {
  return [name](const HttpRequest&) {
    HttpResponse r;
    r.body = name;
    return r;
  };
}

struct RouterTest : ::testing::Test {
  // "/terminals/positions/tasks" is added after the parameterised route of the same shape, yet it
  // wins in "more literals win". So the match goes by the number of literal segments, not by which
  // route came first. The catch-all comes last.
  RouterTest() {
    routes.Get("/terminals", Named("list"));
    routes.Get("/terminals/{id}/tasks", Named("tasks"));
    routes.Post("/terminals/{id}/tasks", Named("add"));
    routes.Delete("/terminals/{id}/tasks/{n}", Named("remove"));
    routes.Get("/terminals/positions/tasks", Named("literal"));
    routes.Get("/console/{path...}", Named("console"));
    routes.Get("/{path...}", Named("root"));
  }
  Router routes;
};

TEST_F(RouterTest, MethodAndPathFindTheRouteWithItsParameters) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string route;  ///< the handler's name; "" when an error is due
    int status;         ///< of the error
    std::string param;  ///< "name=value" expected among the parameters
    std::string allow = {};
  };
  // An unknown method such as BREW gives 405, not 400. The Allow list names only the methods
  // registered for the path, and HEAD is not listed, for example "GET, POST" for the tasks path.
  const Case cases[] = {
      {"literal", "GET", "/terminals", "list", 0, ""},
      {"head finds get", "HEAD", "/terminals", "list", 0, ""},
      {"parameter", "GET", "/terminals/350000000000000/tasks", "tasks", 0, "id=350000000000000"},
      {"parameter decoded", "GET", "/terminals/a%2Fb%20c/tasks", "tasks", 0, "id=a/b c"},
      {"empty parameter", "GET", "/terminals//tasks", "tasks", 0, "id="},
      {"two parameters", "DELETE", "/terminals/7/tasks/12", "remove", 0, "n=12"},
      {"more literals win", "GET", "/terminals/positions/tasks", "literal", 0, ""},
      {"same path other method", "POST", "/terminals/positions/tasks", "add", 0, "id=positions"},
      {"method not taken", "PUT", "/terminals/7/tasks", "", 405, "", "GET, POST"},
      {"unknown method", "BREW", "/terminals", "", 405, "", "GET"},
      {"rest of the path", "GET", "/console/js/app.js", "console", 0, "path=js/app.js"},
      {"rest may be empty", "GET", "/console/", "console", 0, "path="},
      {"fixed routes before the rest", "GET", "/terminals/7/tasks", "tasks", 0, ""},
      {"catch-all", "GET", "/index.html", "root", 0, "path=index.html"},
      {"catch-all is GET only", "DELETE", "/nowhere", "", 405, "", "GET"},
      {"bad escape", "GET", "/terminals/%G1/tasks", "", 400, ""},
      {"cut escape", "GET", "/terminals/%4", "", 400, ""},
      {"escaped NUL", "GET", "/terminals/a%00/tasks", "", 400, ""},
      {"not a path", "GET", "terminals", "", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RouteMatch m = routes.Find(c.method, c.path);
    // An empty route name means an error is expected. Allow is checked as `headers.at(0)`, so it
    // must be the first header of the error.
    if (c.route.empty()) {
      ASSERT_TRUE(m.error.has_value());
      EXPECT_EQ(m.error->status, static_cast<unsigned>(c.status));
      if (!c.allow.empty()) {
        EXPECT_EQ(m.error->headers.at(0), std::make_pair(std::string("Allow"), c.allow));
      }
      continue;
    }
    ASSERT_FALSE(m.error.has_value()) << m.error->body;
    // The handler is called with a default request only to read back the name that `Named` gave
    // it.
    EXPECT_EQ(m.route->Handler()({}).body, c.route);
    if (!c.param.empty()) {
      // The expected parameter is split at the first '=', so "id=a/b c" becomes the key "id" and
      // the value "a/b c", as decoded from "%2F" and "%20".
      const auto eq = c.param.find('=');
      EXPECT_EQ(m.params.at(c.param.substr(0, eq)), c.param.substr(eq + 1));
    }
  }
}

TEST(RouterErrors, UnknownPathIsNotFoundAndPatternsAreChecked) {
  Router routes;
  routes.Get("/metrics", Named("metrics"));
  // A trailing slash is not ignored, so "/metrics/" is 404. "%FF" is a well-formed escape, so the
  // path decodes and then finds no route, giving 404 rather than the 400 of a malformed escape.
  EXPECT_EQ(routes.Find("GET", "/metrics/").error->status, 404u);
  EXPECT_EQ(routes.Find("GET", "/%FF").error->status, 404u);
  // A pattern that does not start with '/' is rejected when it is registered. So is one with a
  // "..." rest parameter anywhere but last.
  EXPECT_THROW(routes.Get("metrics", Named("x")), std::invalid_argument);
  EXPECT_THROW(routes.Get("/{rest...}/more", Named("x")), std::invalid_argument);
}

TEST(AccessRuleTest, TokenOnEveryRouteButOpenOnesAndChangesFromThisHostWithoutOne) {
  Router routes;
  const Route& guarded = routes.Get("/terminals", Named("list"));
  // `Open()` returns the route, so it can be chained. An open route is served without any token
  // check.
  const Route& open = routes.Get("/healthz", Named("health")).Open();
  // An empty string gives the rule without a token.
  const AccessRule withToken("s3cret"), without("");
  struct Case {
    const char* name;
    const AccessRule& rule;
    const Route& route;
    const char* method;
    std::string authorization;
    const char* peer;
    int status;  ///< 0: served
  };
  // With a token set, the header must be "Bearer" in any letter case followed by exactly the
  // token. It is not trimmed, not percent-decoded and not cut at an embedded NUL, and the peer
  // does not matter. Without a token, GET is served from anywhere, while changes come only from
  // loopback, including IPv4-mapped loopback. A change from elsewhere gets 403 whatever
  // Authorization it carries.
  const Case cases[] = {
      {"open route", withToken, open, "GET", "", "10.1.1.1", 0},
      {"token", withToken, guarded, "GET", "Bearer s3cret", "10.1.1.1", 0},
      {"scheme in any case", withToken, guarded, "DELETE", "BEARER s3cret", "10.1.1.1", 0},
      {"no header", withToken, guarded, "GET", "", "127.0.0.1", 401},
      {"wrong token", withToken, guarded, "GET", "Bearer s3cre", "127.0.0.1", 401},
      {"longer token", withToken, guarded, "GET", "Bearer s3cret ", "127.0.0.1", 401},
      {"not decoded", withToken, guarded, "GET", "Bearer s3c%72et", "127.0.0.1", 401},
      {"not cut at NUL", withToken, guarded, "GET", std::string("Bearer s3cret\0x", 15), "127.0.0.1", 401},
      {"other scheme", withToken, guarded, "GET", "Basic czNjcmV0", "127.0.0.1", 401},
      {"read without token", without, guarded, "GET", "", "10.1.1.1", 0},
      {"change from this host", without, guarded, "POST", "", "127.0.0.1", 0},
      {"change from mapped loopback", without, guarded, "DELETE", "", "::ffff:127.0.0.2", 0},
      {"change from elsewhere", without, guarded, "DELETE", "Bearer s3cret", "10.1.1.1", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `Refusal` returns an empty optional when the request may be served, which the test maps to
    // status 0.
    const auto refusal = c.rule.Refusal(c.route, c.method, c.authorization, c.peer);
    EXPECT_EQ(refusal ? static_cast<int>(refusal->status) : 0, c.status);
  }
}

TEST(AccessRuleTest, StartIsRefusedBeyondLoopbackWithoutTokenOrWithHalfTheHttpsFiles) {
  struct Case {
    AdminOptions options;
    std::string problem;  ///< "" when it may start
  };
  const Case cases[] = {
      {{.address = "127.0.0.1"}, ""},
      {{.address = "::1"}, ""},
      {{.address = "0.0.0.0", .token = "t"}, ""},
      {{.address = "0.0.0.0"}, "HTTP address 0.0.0.0 port 4002: an address other than loopback needs [Http] Token"},
      {{.address = "192.0.2.7", .port = 80}, "HTTP address 192.0.2.7 port 80: an address other than loopback needs [Http] Token"},
      {{.certFile = "c.pem"}, "HTTP address 127.0.0.1 port 4002: HTTPS needs both [Http] CertFile and [Http] KeyFile"},
      {{.keyFile = "k.pem"}, "HTTP address 127.0.0.1 port 4002: HTTPS needs both [Http] CertFile and [Http] KeyFile"},
  };
  for (const Case& c : cases) EXPECT_EQ(AdminStartProblem(c.options), c.problem);
}

TEST(HttpRequestTest, QueryParametersAndHeadersAreFound) {
  HttpRequest r;
  // Values are percent-decoded, and '+' reads as a space. An empty value gives "", while a
  // malformed escape gives nullopt, the same as a missing name. For the repeated "from", the first
  // value is returned.
  r.query = "from=2026-12-01T00%3A00&to=&name=a+b&bad=%G0&from=second";
  r.headers = {{"Authorization", "Bearer x"}};
  EXPECT_EQ(r.Query("from"), "2026-12-01T00:00");
  EXPECT_EQ(r.Query("to"), "");
  EXPECT_EQ(r.Query("name"), "a b");
  EXPECT_EQ(r.Query("bad"), std::nullopt);
  EXPECT_EQ(r.Query("missing"), std::nullopt);
  // Header names are matched regardless of case, and an absent header reads as an empty string.
  EXPECT_EQ(r.Header("authorization"), "Bearer x");
  EXPECT_EQ(r.Header("Cookie"), "");
}

}  // namespace
}  // namespace telvaro
