// fuzz-libs: mm_http
// Raw bytes as one client connection, without a socket: the server's header parser and limits,
// target decoding, routing, request steps with fault recovery, body collection (multipart forms
// included), handlers, the answer's plan and header, its serialisation and the request log line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/serializer.hpp>

#include "http/connection.hpp"
#include "http/dispatch.hpp"
#include "http/message.hpp"
#include "http/request_body.hpp"
#include "web/cors.hpp"
#include "web/json_answer.hpp"
#include "web/router.hpp"

namespace {

namespace bhttp = boost::beast::http;
using namespace mm;

// Inputs larger than 1 MiB are skipped whole.
constexpr std::size_t kMaxInput = 1 << 20;
// At most this many requests are taken from one input while each keeps the connection alive. Bytes
// left in the buffer after one request start the next.
constexpr int kMaxRequests = 8;
// A header larger than this makes the parser fail with header_limit, which is answered with 431.
constexpr std::size_t kHeaderLimit = 64 * 1024;

// The sink for the server's text output; it discards everything.
void ignoreText(std::string_view) {}

// The console's route shapes: groups with a guard, parameters, catch-alls, connection handlers.
const web::Router& fuzzRouter() {
  // Built on the first call and kept for the rest of the process, so every input meets the same
  // routes.
  static const web::Router* router = [] {
    auto* r = new web::Router;
    r->Use(web::CorsStep);
    // Under a guarded group, a request without an Apikey header gets a 401 envelope and is
    // aborted.
    const web::Handler guard = [](web::Context& ctx) {
      if (ctx.request.headers.Get("Apikey").empty()) {
        web::AnswerEnvelope(ctx.response, 401, "denied");
        ctx.Abort();
      }
    };
    // Reflects the parsed request as JSON, so the decoded path, query, parameters, body and form
    // files all pass through the JSON answer.
    const web::Handler echo = [](web::Context& ctx) {
      nlohmann::json answer;
      answer["path"] = ctx.request.path;
      answer["query"] = ctx.request.Query("token");
      answer["params"] = ctx.request.params;
      answer["body"] = ctx.request.body;
      answer["form"] = ctx.request.form != nullptr;
      if (ctx.request.form) {
        for (const auto& [name, file] : ctx.request.form->files) answer["files"][name] = file.size;
      }
      web::AnswerJson(ctx.response, 200, answer);
    };
    auto root = r->Root();
    root.Post("/login", echo).Get("/", echo);
    // A handler that throws, so the handler run's fault recovery is exercised.
    root.Get("/throw", [](web::Context&) { throw std::runtime_error("fault"); });
    root.Get("/stream", [](web::Context& ctx) {
      ctx.response.stream = [](const std::function<bool(std::string_view)>& write) { write("x"); };
    });
    root.HandleConnection("GET", "/websocket/log/:service", [](web::Context&, http::Connection&) {});
    auto manage = r->Group("/movrikManage", {guard});
    manage.Get("/status", echo).Post("/update", echo).Get("/logs/:service", echo);
    r->Group("/movrik", {guard}).Any("/*apiPath", [](web::Context&, http::Connection&) {});
    r->Group("/web").Get("/*filepath", echo).Handle("HEAD", "/*filepath", echo);
    return r;
  }();
  return *router;
}

// Serialises the answer's header the way the server writes it.
std::size_t serializeHeader(const web::Response& response, unsigned version, bool head, bool keep_alive) {
  // The plan decides keep-alive, framing and length the way the server would, given this answer,
  // HEAD and the version.
  const http::AnswerPlan plan = http::PlanAnswer(response, head, version, keep_alive);
  http::BeastResponse message;
  http::FillResponseHeader(response, version, plan.keep_alive, plan.framing, plan.length, message);
  // With no data and no more to come, the buffer body adds nothing, so the serializer emits only
  // the header and the count is the header's size.
  message.body().data = nullptr;
  message.body().more = false;
  bhttp::response_serializer<bhttp::buffer_body> serializer(message);
  std::size_t written = 0;
  boost::beast::error_code ec;
  while (!ec && !serializer.is_done()) {
    serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      const std::size_t n = boost::asio::buffer_size(buffers);
      written += n;
      serializer.consume(n);
    });
  }
  return written;
}

// Feeds the parser from `input` as the socket would, in pieces of `piece` bytes; gives false
// when the input is used up before the parser wants no more.
bool feed(http::RequestParser& parser, boost::beast::flat_buffer& buffer, std::string_view& input,
          std::size_t piece, boost::beast::error_code& ec) {
  // Each pass first offers the buffered bytes to the parser. need_more is cleared and more input
  // is copied in; any other result, success included, ends the call with true.
  while (true) {
    if (buffer.size() > 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec != bhttp::error::need_more) return true;
      ec = {};
    }
    if (input.empty()) {
      // At the end of the input, a parser that has seen bytes gets put_eof, which sets ec for a
      // message that cannot end there.
      if (parser.got_some()) parser.put_eof(ec);
      return false;
    }
    // Copies at most one piece per pass, so a request arrives split the way a socket might deliver
    // it.
    const std::size_t n = std::min(piece, input.size());
    const auto target = buffer.prepare(n);
    std::memcpy(target.data(), input.data(), n);
    buffer.commit(n);
    input.remove_prefix(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  // The first byte picks the size of the pieces the connection delivers.
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const web::Router& router = fuzzRouter();
  const http::TextSink sink = ignoreText;

  http::BodyLimits limits;
  limits.max_plain_bytes = 4096;
  limits.form_memory_bytes = 256;  // small, so that forms also take the temporary-file path

  boost::beast::flat_buffer buffer;
  for (int request_index = 0; request_index < kMaxRequests; ++request_index) {
    http::RequestParser parser;
    parser.header_limit(kHeaderLimit);
    // The parser has no body limit of its own; the body reader's limits apply instead.
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    // Feeds until the header is complete, an error occurs or the input runs out.
    while (!ec && !parser.is_header_done()) {
      if (!feed(parser, buffer, input, piece, ec)) break;
    }
    if (ec || !parser.is_header_done()) {
      if (ec) {
        // A parse error gets its 400 or 431 answer header serialised; input that simply ran out
        // ends the run quietly.
        serializeHeader(http::PlainAnswer(ec == bhttp::error::header_limit ? 431 : 400), 11, false, false);
      }
      return 0;
    }
    // MakeRequest can reject a header the parser accepted, and that is answered with 400.
    auto request = http::MakeRequest(parser.get(), "192.0.2.1");
    if (!request.ok()) {
      serializeHeader(http::PlainAnswer(400), 11, false, false);
      return 0;
    }
    http::Exchange exchange;
    exchange.ctx.request = std::move(request).value();
    const bool head = exchange.ctx.request.method == "HEAD";
    const unsigned version = parser.get().version();
    const bool keep_alive = parser.get().keep_alive();
    // The body is read and the handler run only when routing did not redirect and RunSteps gave
    // true. Otherwise the answer already set is serialised.
    if (http::Route(router, exchange) != web::RouteMatch::Kind::kRedirect &&
        http::RunSteps(router, exchange, sink)) {
      // A route with a connection handler ends the run before any body is read.
      if (std::holds_alternative<web::ConnectionHandler>(exchange.match.route->handler)) return 0;
      http::RequestBodyReader body(exchange.ctx.request.headers.Get("Content-Type"), limits);
      char chunk[512];
      bool too_large = false;
      while (!parser.is_done() && !too_large) {
        // The parser writes body bytes into chunk and lowers size by the amount written, and
        // need_buffer means the chunk is full. For example, 300 bytes written leave size 212, so
        // got is 512 - 212 = 300.
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        const bool more = feed(parser, buffer, input, piece, ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        const std::size_t got = sizeof chunk - parser.get().body().size;
        parser.get().body().data = nullptr;
        // When Feed gives false, the body is marked too large, and the run ends without an answer.
        if (got > 0 && !body.Feed(std::string_view(chunk, got))) too_large = true;
        // An error, or input used up before the body is complete, ends the run.
        if (ec || (!more && !parser.is_done())) return 0;
      }
      if (too_large) return 0;
      // Finish puts the collected body or form into the request before the handler sees it.
      body.Finish(exchange.ctx.request);
      http::RunHandler(exchange, sink);
    }
    serializeHeader(exchange.ctx.response, version, head, keep_alive);
    // The log line is written only when nothing has logged this exchange yet.
    if (!exchange.logged) http::RequestLogLine(exchange, exchange.ctx.response.status);
    // Without keep-alive the connection ends. Otherwise the next request is parsed from what is
    // left in the buffer and the input.
    if (!keep_alive) return 0;
  }
  return 0;
}
