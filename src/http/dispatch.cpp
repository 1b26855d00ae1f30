// Routing, request steps, fault recovery and the request log of one request.
#include "http/dispatch.hpp"

#include <cstdio>
#include <ctime>
#include <exception>

#include "platform/time.hpp"
#include "web/multipart.hpp"
#include "web/request_log.hpp"
#include "web/url_text.hpp"

namespace mm::http {
namespace {

// Percent-decodes the path; '+' stays '+'. For example, "/a%20b" becomes "/a b", while "%4" at the
// end or "%zz" is an error. A "%00" that decodes to NUL is rejected after decoding.
Result<std::string> decodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size() || web::HexValue(raw[i + 1]) < 0 || web::HexValue(raw[i + 2]) < 0) {
      return Error("invalid URL escape \"" + std::string(raw.substr(i, 3)) + "\"");
    }
    out.push_back(static_cast<char>(web::HexValue(raw[i + 1]) * 16 + web::HexValue(raw[i + 2])));
    i += 2;
  }
  if (out.find('\0') != std::string::npos) return Error("NUL byte in the request path");
  return out;
}

// Zero-padded year/month/day - hour:minute:second. tm_year counts from 1900 and tm_mon from 0,
// hence the offsets.
std::string timeStamp() {
  const std::tm now = platform::LocalTime(std::time(nullptr));
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d - %02d:%02d:%02d", now.tm_year + 1900,
                now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
  return text;
}

// Whether the chain goes on after a step: not aborted, and not failed.
bool runStep(web::Context& ctx, const web::Handler& step, const TextSink& faults) {
  // Recover aborts the context on a fault, so a failing step stops the chain like an explicit
  // abort.
  Recover(ctx, faults, [&] { step(ctx); });
  return !ctx.Aborted();
}

}  // namespace

Result<Target> ParseTarget(std::string_view method, std::string_view target) {
  std::string_view rest = target;
  // A CONNECT whose target is not a path (authority form) yields an empty Target rather than an
  // error.
  if (method == "CONNECT" && !rest.empty() && rest.front() != '/') return Target{};
  if (rest == "*") return Target{"*", ""};
  if (rest.empty()) return Error("empty request target");
  if (rest.front() != '/') {
    // Absolute form: the scheme and authority are dropped; the path may be empty.
    const std::size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
      return Error("invalid request target \"" + std::string(target) + "\"");
    }
    rest.remove_prefix(scheme_end + 3);
    const std::size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  Target parsed;
  // The query is split off at the first raw '?' before decoding, so an encoded %3F stays part of
  // the path.
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parsed.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  auto path = decodePath(rest);
  if (!path.ok()) return path.error();
  parsed.path = std::move(path).value();
  return parsed;
}

// The form's temporary files are removed when the exchange ends, after every handler has finished
// with them.
Exchange::~Exchange() {
  if (ctx.request.form) web::RemoveTempFiles(*ctx.request.form);
}

web::RouteMatch::Kind Route(const web::Router& router, Exchange& exchange) {
  const web::Request& request = exchange.ctx.request;
  // Route parameters are copied into the request only on a real match. A redirect is answered here
  // and marked logged so that no log line is written for it.
  exchange.match = router.Find(request.method, request.path);
  switch (exchange.match.kind) {
    case web::RouteMatch::Kind::kRoute:
      exchange.ctx.request.params = exchange.match.params;
      break;
    case web::RouteMatch::Kind::kRedirect:
      web::AnswerRedirect(request.method,
                          web::RedirectLocation(exchange.match.location, request.raw_query),
                          exchange.match.status, exchange.ctx.response);
      exchange.logged = true;  // redirects are never logged
      break;
    case web::RouteMatch::Kind::kNotFound:
      // The answer's status is 404 from the start, so that the steps and the log see it.
      exchange.ctx.response.status = 404;
      break;
  }
  return exchange.match.kind;
}

bool RunSteps(const web::Router& router, Exchange& exchange, const TextSink& faults) {
  web::Context& ctx = exchange.ctx;
  // The router's global steps run before the match kind is checked, so they also see not-found
  // requests.
  for (const web::Handler& step : router.Steps()) {
    if (!runStep(ctx, step, faults)) return false;
  }
  if (exchange.match.kind != web::RouteMatch::Kind::kRoute) {
    // The not-found body is sent only if the status is still 404, so a step that set another
    // answer keeps it.
    if (ctx.response.status == 404) web::AnswerNotFound(ctx.response);
    ctx.Abort();
    return false;
  }
  for (const web::Handler& step : exchange.match.route->steps) {
    if (!runStep(ctx, step, faults)) return false;
  }
  return true;
}

void RunHandler(Exchange& exchange, const TextSink& faults) {
  // A route whose handler is not a plain Handler runs nothing here.
  const auto* handler = std::get_if<web::Handler>(&exchange.match.route->handler);
  if (handler == nullptr) return;
  Recover(exchange.ctx, faults, [&] { (*handler)(exchange.ctx); });
}

void ReportFault(const web::Context& ctx, const TextSink& faults, std::string_view description) {
  faults("[Recovery] " + timeStamp() + " panic recovered:\n" + ctx.request.method + " " +
         ctx.request.path + "\n" + std::string(description) + "\n");
}

// Returns true only when work completed. After any exception, the answer is reset to a bare 500
// with its body, file and stream cleared, and the context is aborted. Exceptions not derived from
// std::exception get a fixed description.
bool Recover(web::Context& ctx, const TextSink& faults, const std::function<void()>& work) {
  std::string description;
  try {
    work();
    return true;
  } catch (const std::exception& e) {
    description = e.what();
  } catch (...) {
    description = "unknown exception";
  }
  ReportFault(ctx, faults, description);
  web::Response& response = ctx.response;
  response.status = 500;
  response.body.clear();
  response.file.reset();
  response.stream = nullptr;
  ctx.Abort();
  return false;
}

std::string RequestLogLine(const Exchange& exchange, int status) {
  const web::Request& request = exchange.ctx.request;
  web::RequestLogRecord record;
  record.local_time = platform::LocalTime(std::time(nullptr));
  record.status = status;
  record.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - exchange.started);
  record.client_ip = web::ClientIp(request.headers, request.remote_address);
  record.method = request.method;
  record.path = request.path;
  record.raw_query = request.raw_query;
  return web::FormatRequestLog(record);
}

web::Response PlainAnswer(int status) {
  web::Response response;
  response.status = status;
  response.headers.Set("Content-Type", "text/plain; charset=utf-8");
  // Only 400, 413 and 431 get a reason phrase. Any other status has its bare number as the body,
  // for example 500 gives "500".
  switch (status) {
    case 400: response.body = "400 Bad Request"; break;
    case 413: response.body = "413 Request Entity Too Large"; break;
    case 431: response.body = "431 Request Header Fields Too Large"; break;
    default: response.body = std::to_string(status); break;
  }
  return response;
}

}  // namespace mm::http
