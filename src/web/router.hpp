// The route table's machinery: routes by method and path pattern (static segments, ":name"
// parameters, a final "*name" catch-all), groups with their own request steps, trailing-slash
// redirects and the not-found answer. Pure logic: the HTTP server (src/http) feeds it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "web/http_types.hpp"

namespace mm::http {
class Connection;  // a connection handed over to its handler (src/http/connection.hpp)
}

namespace mm::web {

// A handler that takes the connection over once the steps have admitted the request: WebSocket
// streams and reverse proxies. It runs on a network thread and must not block; it owns the
// connection from then on (the request body, if any, is still unread).
using ConnectionHandler = std::function<void(Context&, http::Connection&)>;

// Where a route's steps and web::Handler run. Most handlers block (service control, child
// processes, bcrypt, disk) and run on the worker pool; a handler that only reads memory and
// answers can run on the network thread, which saves two thread hand-offs per request and keeps
// it fast while the pool is busy.
enum class Run { kOnWorkers, kInline };

struct Route {
  std::string method;
  std::string pattern;           // "/movrikManage/logs/:service", "/movrik/*apiPath"
  std::vector<Handler> steps;    // the group's steps, in order (guards)
  std::variant<Handler, ConnectionHandler> handler;
  Run run = Run::kOnWorkers;     // for Handler routes; the group's steps must not block either
};

// Every method the router knows, for Any().
inline constexpr std::string_view kAllMethods[] = {"GET",     "POST",  "PUT",     "PATCH", "HEAD",
                                                   "OPTIONS", "DELETE", "CONNECT", "TRACE"};

class Router;

class RouteGroup {
 public:
  RouteGroup& Get(const std::string& path, Handler handler, Run run = Run::kOnWorkers);
  RouteGroup& Post(const std::string& path, Handler handler, Run run = Run::kOnWorkers);
  RouteGroup& Handle(const std::string& method, const std::string& path, Handler handler,
                     Run run = Run::kOnWorkers);
  RouteGroup& HandleConnection(const std::string& method, const std::string& path,
                               ConnectionHandler handler);
  // The path for every method of kAllMethods.
  RouteGroup& Any(const std::string& path, ConnectionHandler handler);

 private:
  friend class Router;
  RouteGroup(Router& router, std::string prefix, std::vector<Handler> steps);
  Router& router_;
  std::string prefix_;
  std::vector<Handler> steps_;
};

struct RouteMatch {
  enum class Kind { kRoute, kRedirect, kNotFound };
  Kind kind = Kind::kNotFound;
  const Route* route = nullptr;
  std::map<std::string, std::string> params;  // for kRoute
  std::string location;                       // for kRedirect: the other path (query not added)
  int status = 0;                             // for kRedirect: 301 for GET, 307 otherwise
};

class Router {
 public:
  // Steps that run for every routed request and for the not-found answer, in order (behind the
  // server's own request log and fault recovery).
  void Use(Handler step);
  const std::vector<Handler>& Steps() const { return steps_; }

  RouteGroup Group(const std::string& prefix, std::vector<Handler> steps = {});
  RouteGroup Root() { return Group(""); }

  // Adds a route; a second route of the same method and pattern, or one whose pattern conflicts
  // with another's, is a programming error: Add throws std::logic_error at set-up.
  void Add(Route route);

  // Looks `path` (decoded) up for `method`. A path that misses only by a trailing slash gives a
  // redirect; a wrong method gives not-found.
  RouteMatch Find(std::string_view method, std::string_view path) const;

 private:
  std::vector<Handler> steps_;
  std::vector<std::unique_ptr<Route>> routes_;
};

// The Location of a trailing-slash redirect: `path` (decoded) escaped and cleaned as Go's
// http.Redirect does, then "?" and the query as sent when there is one.
std::string RedirectLocation(std::string_view path, std::string_view raw_query);

// The redirect answer: `status` with Location; for GET and HEAD an HTML content type, and for GET
// the body "<a href=\"LOCATION\">Moved Permanently</a>.\n\n" (HTML-escaped location).
void AnswerRedirect(std::string_view method, const std::string& location, int status,
                    Response& response);

// The router's own not-found answer: 404, "text/plain", "404 page not found".
void AnswerNotFound(Response& response);

}  // namespace mm::web
