// The route table: matching order, parameters, trailing-slash redirects, not-found and the
// registrations that are refused.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "web/router.hpp"

namespace mm::web {
namespace {

// Handlers that do nothing; these tests only look at which route matched and never run a handler.
void noop(Context&) {}
void noopConnection(Context&, http::Connection&) {}

// The console's route table in shape: the same paths, methods, groups and handler kinds.
class ConsoleRouterTest : public ::testing::Test {
 protected:
  // The table is built per test instance, so every test starts from the same fresh routes.
  void SetUp() override {
    auto root = router_.Root();
    // Registration calls return the group, so they chain.
    root.Post("/login", noop).Get("/refreshToken", noop).Get("/", noop);
    // The step given to the group is attached to every route registered through it.
    auto manage = router_.Group("/movrikManage", {noop});
    for (const char* path : {"/getUserInfo", "/install", "/remove", "/start", "/stop", "/restart",
                             "/rollback", "/status", "/logs/:service"}) {
      manage.Get(path, noop);
    }
    for (const char* path : {"/update", "/updateSelf", "/updateUi", "/downloadLog", "/editUser",
                             "/getApiKey", "/genApiKey", "/updateNtp"}) {
      manage.Post(path, noop);
    }
    // Connection handlers receive the raw connection as well as the context.
    root.HandleConnection("GET", "/websocket/movrikstatus", noopConnection)
        .HandleConnection("GET", "/websocket/serverinfo", noopConnection)
        .HandleConnection("GET", "/websocket/log/:service", noopConnection);
    // Any covers several methods: the rows below find GET, PATCH, TRACE, DELETE and OPTIONS under
    // it, but not CONNECT or PROPFIND.
    router_.Group("/movrik", {noop}).Any("/*apiPath", noopConnection);
    router_.Group("/plugin", {noop}).Any("/*apiPath", noopConnection);
    // Only GET and HEAD exist under this prefix, so POST "/web/" is not found.
    router_.Group("/web").Get("/*filepath", noop).Handle("HEAD", "/*filepath", noop);
  }

  Router router_;
};

struct FindRow {
  const char* method;
  const char* path;
  RouteMatch::Kind kind;
  const char* pattern_or_location;  // the route's pattern, or the redirect's location
  int status;                       // redirects
  const char* param;                // "name=value" of a routed match, or nullptr
};

TEST_F(ConsoleRouterTest, FindsRoutesRedirectsAndNotFound) {
  using K = RouteMatch::Kind;
  // A path that differs from a registered one only by a trailing slash redirects to the registered
  // form, with 301 for GET and 307 for any other method. Method names are case-sensitive, a
  // parameter never matches an empty segment, a doubled slash does not match static routes, and a
  // catch-all captures everything from its slash on, doubled slashes included.
  const FindRow rows[] = {
      {"GET", "/", K::kRoute, "/", 0, nullptr},
      {"HEAD", "/", K::kNotFound, "", 0, nullptr},
      {"POST", "/login", K::kRoute, "/login", 0, nullptr},
      {"GET", "/login", K::kNotFound, "", 0, nullptr},
      {"POST", "/login/", K::kRedirect, "/login", 307, nullptr},
      {"GET", "/movrikManage/status", K::kRoute, "/movrikManage/status", 0, nullptr},
      {"GET", "/movrikManage/status/", K::kRedirect, "/movrikManage/status", 301, nullptr},
      {"POST", "/movrikManage/update/", K::kRedirect, "/movrikManage/update", 307, nullptr},
      {"GET", "/movrikManage/update", K::kNotFound, "", 0, nullptr},
      {"GET", "/movrikManage//status", K::kNotFound, "", 0, nullptr},
      {"GET", "/movrikManage/logs/movrik", K::kRoute, "/movrikManage/logs/:service", 0, "service=movrik"},
      {"GET", "/movrikManage/logs/a b", K::kRoute, "/movrikManage/logs/:service", 0, "service=a b"},
      {"GET", "/movrikManage/logs/", K::kNotFound, "", 0, nullptr},
      {"GET", "/movrikManage/logs/x/", K::kRedirect, "/movrikManage/logs/x", 301, nullptr},
      {"GET", "/movrikManage/logs/x/y", K::kNotFound, "", 0, nullptr},
      {"GET", "/websocket/log/manager", K::kRoute, "/websocket/log/:service", 0, "service=manager"},
      {"GET", "/web", K::kRedirect, "/web/", 301, nullptr},
      {"HEAD", "/web", K::kRedirect, "/web/", 307, nullptr},
      {"POST", "/web/", K::kNotFound, "", 0, nullptr},
      {"GET", "/web/", K::kRoute, "/web/*filepath", 0, "filepath=/"},
      {"HEAD", "/web/js/app.js", K::kRoute, "/web/*filepath", 0, "filepath=/js/app.js"},
      {"PATCH", "/movrik/anything", K::kRoute, "/movrik/*apiPath", 0, "apiPath=/anything"},
      {"TRACE", "/movrik/", K::kRoute, "/movrik/*apiPath", 0, "apiPath=/"},
      {"GET", "/movrik", K::kRedirect, "/movrik/", 301, nullptr},
      {"DELETE", "/movrik", K::kRedirect, "/movrik/", 307, nullptr},
      {"CONNECT", "/movrik", K::kNotFound, "", 0, nullptr},
      {"GET", "/movrik/websocket/s", K::kRoute, "/movrik/*apiPath", 0, "apiPath=/websocket/s"},
      {"GET", "/plugin//x", K::kRoute, "/plugin/*apiPath", 0, "apiPath=//x"},
      {"PROPFIND", "/plugin/x", K::kNotFound, "", 0, nullptr},
      {"GET", "/nothing", K::kNotFound, "", 0, nullptr},
      {"GET", "/nothing/", K::kNotFound, "", 0, nullptr},
      {"get", "/", K::kNotFound, "", 0, nullptr},
      {"GET", "", K::kNotFound, "", 0, nullptr},
      {"GET", "*", K::kNotFound, "", 0, nullptr},
  };
  for (const FindRow& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    const RouteMatch match = router_.Find(row.method, row.path);
    // ASSERT ends the test on a kind mismatch, so route is only dereferenced for a real match.
    ASSERT_EQ(match.kind, row.kind);
    if (row.kind == K::kRoute) {
      EXPECT_EQ(match.route->pattern, row.pattern_or_location);
      // Even routes added with Any report the request's own method here.
      EXPECT_EQ(match.route->method, row.method);
      if (row.param != nullptr) {
        const std::string param = row.param;
        // The row text is split at the first '=': "filepath=/js/app.js" gives name filepath and
        // value /js/app.js.
        const auto eq = param.find('=');
        ASSERT_EQ(match.params.size(), 1u);
        EXPECT_EQ(match.params.at(param.substr(0, eq)), param.substr(eq + 1));
      } else {
        EXPECT_TRUE(match.params.empty());
      }
    } else if (row.kind == K::kRedirect) {
      EXPECT_EQ(match.location, row.pattern_or_location);
      EXPECT_EQ(match.status, row.status);
    }
  }
}

TEST_F(ConsoleRouterTest, GroupsCarryTheirStepsAndHandlerKinds) {
  // The group's step travels with the route; the handler is the plain kind.
  const RouteMatch guarded = router_.Find("GET", "/movrikManage/install");
  ASSERT_EQ(guarded.kind, RouteMatch::Kind::kRoute);
  EXPECT_EQ(guarded.route->steps.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Handler>(guarded.route->handler));

  // OPTIONS reaches the catch-all registered with Any, which keeps the connection-handler kind and
  // the group's step.
  const RouteMatch proxied = router_.Find("OPTIONS", "/plugin/report/x");
  ASSERT_EQ(proxied.kind, RouteMatch::Kind::kRoute);
  EXPECT_EQ(proxied.route->steps.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ConnectionHandler>(proxied.route->handler));

  const RouteMatch open = router_.Find("GET", "/websocket/serverinfo");
  ASSERT_EQ(open.kind, RouteMatch::Kind::kRoute);
  // Routes registered on the root carry no steps.
  EXPECT_TRUE(open.route->steps.empty());
}

// A static segment is tried before a parameter, and a parameter before a catch-all; on a dead end
// the search backs up: "/p/b/d" fails under static b at d, then matches ":x" with x = b.
TEST(RouterPriorityTest, StaticBeforeParameterBeforeCatchAllWithBacktracking) {
  Router router;
  auto root = router.Root();
  root.Get("/p/b/c", noop).Get("/p/:x/d", noop);
  // "/a/b/e" backtracks from static b to :x, then the catch-all takes "/e".
  root.Get("/a/b/c", noop).Get("/a/:x/*rest", noop);
  root.Get("/u/new", noop).Get("/u/:id", noop).Get("/u/:id/", noop);
  root.Get("/src", noop).Get("/src/*file", noop);
  struct Row {
    const char* path;
    const char* pattern;
  };
  const Row rows[] = {
      {"/p/b/c", "/p/b/c"},        {"/p/b/d", "/p/:x/d"},       {"/p/z/d", "/p/:x/d"},
      {"/a/b/c", "/a/b/c"},
      {"/a/b/e", "/a/:x/*rest"},   {"/a/b/", "/a/:x/*rest"},    {"/a/b/c/d", "/a/:x/*rest"},
      {"/u/new", "/u/new"},   {"/u/7", "/u/:id"},     {"/u/7/", "/u/:id/"},
      {"/src", "/src"},       {"/src/", "/src/*file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const RouteMatch match = router.Find("GET", row.path);
    ASSERT_EQ(match.kind, RouteMatch::Kind::kRoute);
    EXPECT_EQ(match.route->pattern, row.pattern);
  }
  EXPECT_EQ(router.Find("GET", "/p/b/d").params.at("x"), "b");
  const auto params = router.Find("GET", "/a/b/e").params;
  EXPECT_EQ(params.at("x"), "b");
  EXPECT_EQ(params.at("rest"), "/e");
  // ":x" needs a non-empty segment and no shorter route exists, so "/a/" finds nothing.
  EXPECT_EQ(router.Find("GET", "/a/").kind, RouteMatch::Kind::kNotFound);
  // "/u/new/" only misses "/u/new" by its slash, but "/u/:id/" matches it as it stands.
  EXPECT_EQ(router.Find("GET", "/u/new/").route->pattern, "/u/:id/");
}

TEST(RouterRegistrationTest, RefusesDuplicatesConflictsAndMalformedPatterns) {
  struct Row {
    const char* first;
    const char* second;
  };
  // Refused: an identical pattern, two parameter names at one position, a catch-all beside another
  // child at its position in either order, a catch-all not at the end, an empty parameter or
  // catch-all name, ':' inside a segment, two ':' in one segment, and an empty pattern.
  const Row conflicts[] = {
      {"/x", "/x"},          {"/x/:a", "/x/:b"},   {"/s/*f", "/s/x"},     {"/s/x", "/s/*f"},
      {"/s/*f", "/s/:p"},    {"/s/:p", "/s/*g"},   {"/s/", "/s/*f"},      {"/s/*f", "/s/*g"},
      {"/", "/a/*x/b"},     {"/", "/a/:"},         {"/", "/a/*"},
      {"/", "/a:b"},         {"/", "/a/:b:c"},     {"/", ""},
  };
  for (const Row& row : conflicts) {
    SCOPED_TRACE(std::string(row.first) + " then " + row.second);
    Router router;
    router.Root().Get(row.first, noop);
    EXPECT_THROW(router.Root().Get(row.second, noop), std::logic_error);
  }
  // Allowed: static beside a parameter, a route with a catch-all below it, one parameter name with
  // different tails, and a path with and without a trailing slash.
  const Row compatible[] = {
      {"/u/new", "/u/:id"}, {"/src", "/src/*f"}, {"/a/:x/b", "/a/:x/c"}, {"/a", "/a/"},
  };
  for (const Row& row : compatible) {
    SCOPED_TRACE(std::string(row.first) + " then " + row.second);
    Router router;
    router.Root().Get(row.first, noop);
    EXPECT_NO_THROW(router.Root().Get(row.second, noop));
  }
  Router router;
  router.Root().Get("/x", noop);
  // The same pattern under another method is a separate route.
  EXPECT_NO_THROW(router.Root().Post("/x", noop));
  EXPECT_THROW(router.Root().Handle("", "/y", noop), std::logic_error);
  // A pattern has to start with '/'; "relative/path" is refused even through Add.
  EXPECT_THROW(router.Add(Route{"GET", "relative/path", {}, Handler(noop)}), std::logic_error);
  // Registering the same Any pattern twice throws.
  EXPECT_THROW(router.Group("/movrik").Any("/*p", noopConnection).Any("/*p", noopConnection),
               std::logic_error);
}

// An empty path gives the group's own prefix (/g), a missing slash is added (b becomes /g/b), and
// a trailing slash on the prefix is not doubled (/h/ with /c becomes /h/c).
TEST(RouterRegistrationTest, JoinsGroupPrefixesLikeGin) {
  Router router;
  router.Root().Get("/", noop);
  router.Group("/g").Get("", noop).Get("/a/", noop).Get("b", noop);
  router.Group("/h/").Get("/c", noop);
  for (const char* path : {"/", "/g", "/g/a/", "/g/b", "/h/c"}) {
    SCOPED_TRACE(path);
    const RouteMatch match = router.Find("GET", path);
    ASSERT_EQ(match.kind, RouteMatch::Kind::kRoute);
    EXPECT_EQ(match.route->pattern, path);
  }
}

// Bytes outside the kept set (spaces, non-ASCII, '?', and !'()*) are percent-encoded in uppercase
// hex; $&+,:;=@-_.~ and '/' stay; a leading "//" collapses to one slash so the location stays a
// path; the query is appended after '?' unchanged.
TEST(RedirectAnswerTest, LocationIsEscapedCleanedAndKeepsTheQuery) {
  struct Row {
    const char* path;
    const char* query;
    const char* location;
  };
  const Row rows[] = {
      {"/web/", "", "/web/"},
      {"/movrikManage/status", "a=1&token=x", "/movrikManage/status?a=1&token=x"},
      {"/a b/", "", "/a%20b/"},
      {"/\xC3\xA9t\xC3\xA9", "", "/%C3%A9t%C3%A9"},
      {"/x?y/", "", "/x%3Fy/"},
      {"/$&+,:;=@-_.~/", "", "/$&+,:;=@-_.~/"},
      {"/a!'()*/", "", "/a%21%27%28%29%2A/"},
      {"//evil.example/", "", "/evil.example/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(RedirectLocation(row.path, row.query), row.location);
  }
}

TEST(RedirectAnswerTest, BodyAndContentTypeFollowTheMethod) {
  Response get;
  // For GET the body is a small HTML link whose location is HTML-escaped (& becomes &amp;, <
  // becomes &lt;).
  AnswerRedirect("GET", "/web/?a=1&b=<2>", 301, get);
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.headers.Get("Location"), "/web/?a=1&b=<2>");
  EXPECT_EQ(get.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/web/?a=1&amp;b=&lt;2&gt;\">Moved Permanently</a>.\n\n");

  Response head;
  // HEAD gets the same Content-Type as GET but an empty body.
  AnswerRedirect("HEAD", "/web/", 307, head);
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  Response post;
  // Other methods get neither body nor Content-Type, and non-ASCII bytes in the location come out
  // as lowercase hex (%c3%a9).
  AnswerRedirect("POST", "/login?q=\xC3\xA9", 307, post);
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.headers.Get("Location"), "/login?q=%c3%a9");
  EXPECT_FALSE(post.headers.Has("Content-Type"));
  EXPECT_EQ(post.body, "");
}

TEST(NotFoundAnswerTest, PlainTextBody) {
  Response response;
  // The not-found answer is plain text with no charset parameter.
  AnswerNotFound(response);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(response.body, "404 page not found");
}

}  // namespace
}  // namespace mm::web
