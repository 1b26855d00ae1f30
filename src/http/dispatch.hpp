// What the server does with one request once its header is read, without any socket: split and
// decode the target, route it, run the request steps and the handler under the fault recovery,
// and format the request log line. The server and the request fuzzer share it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "web/http_types.hpp"
#include "web/router.hpp"

namespace mm::http {

struct Target {
  std::string path;       // percent-decoded ("%2F" is a "/")
  std::string raw_query;  // as sent, without "?"
};

// Splits a request target: origin form "/p?q", absolute form "http://host/p?q", "*", or for
// CONNECT the authority form (an empty path). Fails on any other form, a malformed "%" escape or
// a NUL byte in the decoded path: the request is then answered 400.
Result<Target> ParseTarget(std::string_view method, std::string_view target);

// Receives one complete text (a log line, a fault report) to write.
using TextSink = std::function<void(std::string_view)>;

// One request's state from its header to the end of its answer.
struct Exchange {
  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  // Removes the temporary files of an uploaded form.
  ~Exchange();

  web::Context ctx;
  web::RouteMatch match;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool logged = false;  // the request log line is written once, when the answer is complete
};

// Routes ctx.request (method, path). A trailing-slash redirect is answered at once in
// ctx.response, without any request step and without a log line. Gives the match's kind.
web::RouteMatch::Kind Route(const web::Router& router, Exchange& exchange);

// Runs the router-wide steps and, for a route, the route's steps, until one aborts, each under
// the fault recovery. For a request without route, the not-found answer follows the steps unless
// a step answered. Gives true when the handler is to run next. Blocking: call on a worker thread.
bool RunSteps(const web::Router& router, Exchange& exchange, const TextSink& faults);

// Runs the route's web::Handler under the fault recovery. Blocking: call on a worker thread.
void RunHandler(Exchange& exchange, const TextSink& faults);

// Runs `work` under the fault recovery: an exception is reported on `faults` (time, method,
// path, description) and, when the answer has not begun, turns it into 500 with an empty body
// (the headers set so far stay) and aborts the chain. Gives false when it caught one.
bool Recover(web::Context& ctx, const TextSink& faults, const std::function<void()>& work);

// Reports a fault of `ctx`'s request on `faults` in the fault report layout.
void ReportFault(const web::Context& ctx, const TextSink& faults, std::string_view description);

// The request log line of a finished exchange with `status` (usually ctx.response.status).
std::string RequestLogLine(const Exchange& exchange, int status);

// The status, and a plain-text body "<status> <reason>", of the server's own refusals (400, 413,
// 431, 500).
web::Response PlainAnswer(int status);

}  // namespace mm::http
