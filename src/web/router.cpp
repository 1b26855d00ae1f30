// The route table: patterns are matched segment by segment on the decoded path, a static segment
// before a ":name" parameter before a "*name" catch-all, with backtracking between them.
#include "web/router.hpp"

#include <optional>
#include <stdexcept>

#include "web/url_text.hpp"

namespace mm::web {
namespace {

enum class SegmentKind { kStatic = 0, kParam = 1, kCatchAll = 2 };

struct Segment {
  SegmentKind kind = SegmentKind::kStatic;
  std::string_view text;  // the static text, or the wildcard's name
};

// Walks the segments of a path or pattern that begins with "/": the text between one "/" and the
// next (or the end). "/" has one empty segment, "/a/" the segments "a" and "".
class SegmentCursor {
 public:
  explicit SegmentCursor(std::string_view path) : path_(path) {}
  // True while a segment starts at the current "/".
  bool More() const { return slash_ < path_.size(); }
  // Index of the "/" in front of the current segment.
  std::size_t Slash() const { return slash_; }
  std::string_view Current() const {
    const std::size_t end = nextSlash();
    return path_.substr(slash_ + 1, end - slash_ - 1);
  }
  bool IsLast() const { return nextSlash() == path_.size(); }
  void Next() { slash_ = nextSlash(); }

 private:
  std::size_t nextSlash() const {
    const std::size_t next = path_.find('/', slash_ + 1);
    return next == std::string_view::npos ? path_.size() : next;
  }

  std::string_view path_;
  std::size_t slash_ = 0;
};

Segment classify(std::string_view text) {
  if (!text.empty() && text.front() == ':') return {SegmentKind::kParam, text.substr(1)};
  if (!text.empty() && text.front() == '*') return {SegmentKind::kCatchAll, text.substr(1)};
  return {SegmentKind::kStatic, text};
}

// The segments of a route pattern; a malformed pattern is a programming error.
std::vector<Segment> parsePattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::logic_error("path must begin with '/' in path '" + std::string(pattern) + "'");
  }
  std::vector<Segment> segments;
  for (SegmentCursor cursor(pattern); cursor.More(); cursor.Next()) {
    const Segment segment = classify(cursor.Current());
    if (segment.kind != SegmentKind::kStatic) {
      if (segment.text.empty()) {
        throw std::logic_error("wildcards must be named with a non-empty name in path '" +
                               std::string(pattern) + "'");
      }
      if (segment.text.find_first_of(":*") != std::string_view::npos) {
        throw std::logic_error("only one wildcard per path segment is allowed in path '" +
                               std::string(pattern) + "'");
      }
      if (segment.kind == SegmentKind::kCatchAll && !cursor.IsLast()) {
        throw std::logic_error("catch-all routes are only allowed at the end of the path in path '" +
                               std::string(pattern) + "'");
      }
    } else if (segment.text.find_first_of(":*") != std::string_view::npos) {
      throw std::logic_error("wildcards must fill a whole path segment in path '" +
                             std::string(pattern) + "'");
    }
    segments.push_back(segment);
  }
  return segments;
}

// Matches `path` against `pattern`. On a match, gives the rank of the match: one digit per
// segment, '0' static, '1' parameter, '2' catch-all; among the routes that match a path, the
// smallest rank is the one the tree walk (static, then parameter, then catch-all) finds first.
std::optional<std::string> matchPattern(std::string_view pattern, std::string_view path,
                                        std::map<std::string, std::string>* params) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string rank;
  SegmentCursor want(pattern);
  SegmentCursor have(path);
  for (; want.More(); want.Next()) {
    const Segment segment = classify(want.Current());
    if (segment.kind == SegmentKind::kCatchAll) {
      if (!have.More()) return std::nullopt;
      if (params != nullptr) (*params)[std::string(segment.text)] = std::string(path.substr(have.Slash()));
      rank.push_back('2');
      return rank;
    }
    if (!have.More()) return std::nullopt;
    const std::string_view text = have.Current();
    if (segment.kind == SegmentKind::kStatic) {
      if (text != segment.text) return std::nullopt;
      rank.push_back('0');
    } else {
      if (text.empty()) return std::nullopt;
      if (params != nullptr) (*params)[std::string(segment.text)] = std::string(text);
      rank.push_back('1');
    }
    have.Next();
  }
  if (have.More()) return std::nullopt;
  return rank;
}

// Throws when two patterns of one method would compete for the same paths at the same place of
// the tree: the same pattern twice, two parameter names at one position, or a catch-all beside
// anything else at its position.
void checkConflict(const std::string& method, const std::string& added, const std::string& existing) {
  const std::vector<Segment> a = parsePattern(added);
  const std::vector<Segment> b = parsePattern(existing);
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i].kind == SegmentKind::kCatchAll || b[i].kind == SegmentKind::kCatchAll) {
      if (a[i].kind == b[i].kind && a[i].text == b[i].text) break;  // the same route: below
      throw std::logic_error("'" + std::string(a[i].kind == SegmentKind::kCatchAll ? "*" : "") +
                             std::string(a[i].text) + "' in new path '" + added +
                             "' conflicts with existing path '" + existing + "'");
    }
    if (a[i].kind != b[i].kind) return;  // static beside parameter: both may live
    if (a[i].kind == SegmentKind::kStatic && a[i].text != b[i].text) return;
    if (a[i].kind == SegmentKind::kParam && a[i].text != b[i].text) {
      throw std::logic_error("wildcard ':" + std::string(a[i].text) + "' in new path '" + added +
                             "' conflicts with existing wildcard ':" + std::string(b[i].text) +
                             "' in existing path '" + existing + "'");
    }
  }
  if (a.size() == b.size()) {
    throw std::logic_error("handlers are already registered for " + method + " '" + added + "'");
  }
}

// Lexical cleaning of a slash-separated path as Go's path.Clean does.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// A group prefix joined with a route path; a trailing "/" of the route path is kept.
std::string joinPaths(const std::string& prefix, const std::string& path) {
  const std::string base = prefix.empty() ? "/" : prefix;
  if (path.empty()) return base;
  std::string joined = cleanPath(base + "/" + path);
  if (path.back() == '/' && joined.back() != '/') joined.push_back('/');
  return joined;
}

std::string hexEscapeNonAscii(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

RouteGroup::RouteGroup(Router& router, std::string prefix, std::vector<Handler> steps)
    : router_(router), prefix_(std::move(prefix)), steps_(std::move(steps)) {}

RouteGroup& RouteGroup::Get(const std::string& path, Handler handler, Run run) {
  return Handle("GET", path, std::move(handler), run);
}

RouteGroup& RouteGroup::Post(const std::string& path, Handler handler, Run run) {
  return Handle("POST", path, std::move(handler), run);
}

RouteGroup& RouteGroup::Handle(const std::string& method, const std::string& path, Handler handler,
                               Run run) {
  router_.Add(Route{method, joinPaths(prefix_, path), steps_, std::move(handler), run});
  return *this;
}

RouteGroup& RouteGroup::HandleConnection(const std::string& method, const std::string& path,
                                         ConnectionHandler handler) {
  router_.Add(Route{method, joinPaths(prefix_, path), steps_, std::move(handler)});
  return *this;
}

RouteGroup& RouteGroup::Any(const std::string& path, ConnectionHandler handler) {
  for (const std::string_view method : kAllMethods) {
    HandleConnection(std::string(method), path, handler);
  }
  return *this;
}

void Router::Use(Handler step) { steps_.push_back(std::move(step)); }

RouteGroup Router::Group(const std::string& prefix, std::vector<Handler> steps) {
  return RouteGroup(*this, prefix, std::move(steps));
}

void Router::Add(Route route) {
  if (route.method.empty()) throw std::logic_error("HTTP method can not be empty");
  parsePattern(route.pattern);
  for (const auto& existing : routes_) {
    if (existing->method == route.method) checkConflict(route.method, route.pattern, existing->pattern);
  }
  routes_.push_back(std::make_unique<Route>(std::move(route)));
}

RouteMatch Router::Find(std::string_view method, std::string_view path) const {
  const auto best = [&](std::string_view candidate) -> const Route* {
    const Route* found = nullptr;
    std::string found_rank;
    for (const auto& route : routes_) {
      if (route->method != method) continue;
      auto rank = matchPattern(route->pattern, candidate, nullptr);
      if (rank && (found == nullptr || *rank < found_rank)) {
        found = route.get();
        found_rank = std::move(*rank);
      }
    }
    return found;
  };

  RouteMatch match;
  if (const Route* route = best(path)) {
    match.kind = RouteMatch::Kind::kRoute;
    match.route = route;
    matchPattern(route->pattern, path, &match.params);
    return match;
  }
  // A path that misses only by its trailing slash is sent to the registered one; "/" and CONNECT
  // requests never are.
  if (method != "CONNECT" && path.size() > 1 && path.front() == '/') {
    const std::string other = path.back() == '/' ? std::string(path.substr(0, path.size() - 1))
                                                 : std::string(path) + "/";
    if (best(other) != nullptr) {
      match.kind = RouteMatch::Kind::kRedirect;
      match.location = other;
      match.status = method == "GET" ? 301 : 307;
    }
  }
  return match;
}

std::string RedirectLocation(std::string_view path, std::string_view raw_query) {
  std::string location = EscapePath(path);
  // Cleaning as a redirect does keeps the target on this host: no "//host" form survives.
  const bool trailing = !location.empty() && location.back() == '/';
  location = cleanPath(location);
  if (trailing && location.back() != '/') location.push_back('/');
  if (!raw_query.empty()) location += "?" + std::string(raw_query);
  return location;
}

void AnswerRedirect(std::string_view method, const std::string& location, int status,
                    Response& response) {
  response.status = status;
  response.headers.Set("Location", hexEscapeNonAscii(location));
  if (method == "GET" || method == "HEAD") {
    response.headers.Set("Content-Type", "text/html; charset=utf-8");
  }
  response.body.clear();
  if (method == "GET") {
    const char* text = status == 301 ? "Moved Permanently"
                       : status == 307 ? "Temporary Redirect"
                                       : "Found";
    response.body = "<a href=\"" + htmlEscape(location) + "\">" + text + "</a>.\n\n";
  }
}

void AnswerNotFound(Response& response) {
  response.status = 404;
  response.headers.Set("Content-Type", "text/plain");
  response.body = "404 page not found";
}

}  // namespace mm::web
